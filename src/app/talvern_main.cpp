// TALVERN: a serial-communications terminal.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kBanner = "TALVERN 1.0 - A simple communications program using Parlanx";

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: talvern [--comN=LINE]... [CONFIG]\n"
               "A serial-communications terminal with XMODEM, YMODEM, ZMODEM, Kermit and ASCII transfers.\n"
               "\n"
               "  --help      show this help and exit\n"
               "  --version   show the version and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", kBanner);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintUsage(stdout);
      return 0;
    }
  }
  std::printf("%s\n", kBanner);
  return 0;
}
