#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace talvern {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_done = true;
      } else if (arg == "--help" || arg == "-h") {
        result.action = CommandLine::Action::kHelp;
        return result;
      } else if (arg == "--version" || arg == "-V") {
        result.action = CommandLine::Action::kVersion;
        return result;
      } else if (arg.starts_with("--com") && arg.size() > 6 && arg[5] >= '1' && arg[5] <= '8' && arg[6] == '=') {
        const std::string_view line = arg.substr(7);
        if (line.empty()) {
          result.action = CommandLine::Action::kUsageError;
          result.error = "empty line name in '" + std::string(arg) + "'";
          return result;
        }
        result.com_lines[static_cast<std::size_t>(arg[5] - '1')] = std::string(line);
      } else {
        result.action = CommandLine::Action::kUsageError;
        result.error = "unknown option '" + std::string(arg) + "'";
        return result;
      }
      continue;
    }
    // The configuration file; whatever follows it is ignored, options too.
    result.config = std::string(arg);
    break;
  }
  return result;
}

std::string ComLineName(const CommandLine& command_line, int port) {
  const auto& given = command_line.com_lines[static_cast<std::size_t>(port)];
  if (given) return *given;
  const std::string variable = "TALVERN_COM" + std::to_string(port + 1);
  const char* from_environment = std::getenv(variable.c_str());
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return "modem";
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: talvern [--comN=LINE]... [CONFIG]\n"
               "A serial-communications terminal with XMODEM, YMODEM, ZMODEM, Kermit and ASCII transfers.\n"
               "\n"
               "CONFIG is the configuration file read at start-up (default TALVERN.DAT).\n"
               "\n"
               "  --comN=LINE  connect COMN (N = 1..8) to LINE; overrides TALVERN_COMN\n"
               "  --help       show this help and exit\n"
               "  --version    show the version and exit\n"
               "\n"
               "LINE is a serial device path (/dev/ttyUSB0), pty, tcp:HOST:PORT,\n"
               "listen:[ADDR:]PORT, exec:COMMAND, stdio, loopback or modem[,...].\n"
               "A COM port without a line has the built-in virtual modem, which dials\n"
               "HOST:PORT over TCP.\n"
               "\n"
               "Exit status: 0 after Alt-X, 1 after a fatal error, 2 for a bad command line.\n");
}

}  // namespace talvern
