// Throughput of received data through the ANSI emulator onto the text screen
// (the terminal window, rows 2-22): plain text, and text dense with colour and
// cursor sequences as BBS screens send it. Prints MB/s for each.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "emulation/screen_ansi.h"
#include "platform/console/text_screen.h"

namespace {

double Run(const std::string& data, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (char c : data) talvern::AnsiFeed(static_cast<uint8_t>(c));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(data.size()) * rounds / took.count() / 1e6;
}

}  // namespace

int main() {
  talvern::platform::Screen().Window(1, 2, 80, 22);
  std::string plain;
  while (plain.size() < (1 << 20)) plain += "The quick brown fox jumps over the lazy dog, 0123456789.\r\n";
  std::string coloured;
  for (int i = 0; coloured.size() < (1 << 20); ++i) {
    coloured += "\x1b[" + std::to_string(i % 21 + 1) + ";" + std::to_string(i % 60 + 1) + "H";
    coloured += "\x1b[1;3" + std::to_string(i % 8) + ";4" + std::to_string((i + 3) % 8) + "mword";
    coloured += "\x1b[0m \x1b[K";
  }
  std::printf("plain text:   %.1f MB/s\n", Run(plain, 20));
  std::printf("dense ANSI:   %.1f MB/s\n", Run(coloured, 20));
  return 0;
}
