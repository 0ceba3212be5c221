// TALVERN: a serial-communications terminal.
#include <unistd.h>

#include <cstdio>

#include "app/command_line.h"

int main(int argc, char** argv) {
  using talvern::CommandLine;
  const CommandLine command_line = talvern::ParseCommandLine(argc, argv);
  switch (command_line.action) {
    case CommandLine::Action::kHelp:
      talvern::PrintUsage(stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::printf("%s\n", talvern::kBanner);
      return 0;
    case CommandLine::Action::kUsageError:
      std::fprintf(stderr, "talvern: %s\nTry 'talvern --help' for more information.\n", command_line.error.c_str());
      return 2;
    case CommandLine::Action::kRun:
      break;
  }
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "talvern: standard input and output must be a terminal\n");
    return 1;
  }
  std::printf("%s\n", talvern::kBanner);
  return 0;
}
