// Throughput of received data through each emulation onto the text screen
// (the terminal window, rows 2-22), fed by the block as the terminal loop
// reads it: plain text, and text dense with colour and cursor sequences as
// BBS screens and full-screen programs send it. Prints MB/s for each, the VT
// emulation beside the ANSI one.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "emulation/ansi_emulation.h"
#include "emulation/vt_emulation.h"
#include "platform/console/text_screen.h"

namespace {

constexpr size_t kBlock = 4096;

double Run(talvern::Emulation& emulation, const std::string& data, int rounds) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (size_t at = 0; at < data.size(); at += kBlock) emulation.Feed(bytes + at, std::min(kBlock, data.size() - at));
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
  talvern::Emulation& ansi = talvern::ScreenAnsiEmulation();
  talvern::VtEmulation vt(talvern::platform::Screen());
  const double ansi_plain = Run(ansi, plain, 20);
  const double vt_plain = Run(vt, plain, 20);
  const double ansi_dense = Run(ansi, coloured, 20);
  const double vt_dense = Run(vt, coloured, 20);
  std::printf("%-14s %10s %10s %7s\n", "MB/s", "ANSI", "VT", "VT/ANSI");
  std::printf("%-14s %10.1f %10.1f %7.2f\n", "plain text", ansi_plain, vt_plain, vt_plain / ansi_plain);
  std::printf("%-14s %10.1f %10.1f %7.2f\n", "dense ANSI", ansi_dense, vt_dense, vt_dense / ansi_dense);
  return 0;
}
