// Fuzz target for the emulations: any line data must leave the cursor in
// the window and the state machines able to go on. The ANSI emulator takes
// it a byte at a time; the VT emulation in blocks cut where the first byte
// says, so sequences and UTF-8 characters split between blocks are tried.
// scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <algorithm>

#include "emulation/ansi_emulator.h"
#include "emulation/vt_emulation.h"
#include "platform/console/text_screen.h"
#include "support/cell_window.h"

namespace {

void FeedAnsi(const uint8_t* data, size_t size) {
  talvern::test::CellWindow window;
  talvern::AnsiEmulator ansi(window);
  ansi.ReplyHook = [](std::string_view) {};
  for (size_t i = 0; i < size; ++i) {
    ansi.AnsiFeed(data[i]);
    const int x = window.WhereX();
    const int y = window.WhereY();
    if (x < 1 || x > window.width() || y < 1 || y > window.rows()) std::abort();
  }
}

void FeedVt(const uint8_t* data, size_t size) {
  static talvern::platform::TextScreen screen;
  screen.Window(1, 2, 80, 22);
  talvern::VtEmulation vt(screen);
  size_t replied = 0;
  vt.ReplyHook = [&](std::string_view bytes) { replied += bytes.size(); };
  vt.ScrollOffHook = [](const talvern::platform::ScreenCell*, int columns) {
    if (columns != 80) std::abort();
  };
  const size_t block = size > 0 ? data[0] % 16 + 1 : 1;
  for (size_t at = 0; at < size; at += block) {
    vt.Feed(data + at, std::min(block, size - at));
    if (screen.CursorRow() < 2 || screen.CursorRow() > 22 || screen.CursorColumn() < 1 || screen.CursorColumn() > 80) {
      std::abort();
    }
  }
  // Keys are encoded in whatever modes the data left.
  for (int scan = 0; scan < 256; ++scan) (void)vt.KeySequence({0, static_cast<uint8_t>(scan)});
  if (replied > size * 64 + 64) std::abort();  // answers stay in proportion to the requests
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FeedAnsi(data, size);
  FeedVt(data, size);
  return 0;
}
