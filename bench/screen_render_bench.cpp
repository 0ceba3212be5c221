// Cost of drawing the text screen on the host terminal: text written to the
// terminal window, with a frame rendered every `per_frame` bytes (what one
// 60th of a second brings at a given line rate), and the worst case of every
// cell changing colour each frame. Prints frames/s the renderer could make
// and the bytes per frame it sends.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/console/host_terminal.h"
#include "platform/console/text_screen.h"

namespace {

using talvern::platform::ScreenRenderer;
using talvern::platform::TextScreen;

void Streaming(const char* label, size_t per_frame) {
  TextScreen screen;
  screen.Window(1, 2, 80, 22);
  ScreenRenderer renderer;
  std::string out;
  renderer.Render(screen, out);
  std::string text;
  for (int line = 0; text.size() < (1 << 20); ++line) {
    text += "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog.\r\n";
  }
  size_t frames = 0, sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < text.size(); i += per_frame) {
    for (size_t j = i; j < i + per_frame && j < text.size(); ++j) screen.WriteChar(static_cast<uint8_t>(text[j]));
    out.clear();
    renderer.Render(screen, out);
    sent += out.size();
    ++frames;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%-28s %8.0f frames/s  %7.0f bytes/frame  %6.1f MB/s of text\n", label, frames / took.count(),
              double(sent) / frames, text.size() / took.count() / 1e6);
}

void EveryCellChanges() {
  TextScreen screen;
  ScreenRenderer renderer;
  std::string out;
  const int frames = 2000;
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    for (int row = 1; row <= 25; ++row) {
      for (int col = 1; col <= 80; ++col) {
        screen.FillAt(col, row, static_cast<uint8_t>(f + row * 80 + col), 1, static_cast<uint8_t>(f + col));
      }
    }
    out.clear();
    renderer.Render(screen, out);
    sent += out.size();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%-28s %8.0f frames/s  %7.0f bytes/frame\n", "every cell, every colour", frames / took.count(),
              double(sent) / frames);
}

}  // namespace

int main() {
  Streaming("115200 baud (192 B/frame)", 192);
  Streaming("1 MB/s link (17 KB/frame)", 17476);
  EveryCellChanges();
  return 0;
}
