#include "emulation/screen_ansi.h"

namespace talvern {

void TextScreenAnsi::WriteChar(uint8_t c) {
  if (ScrollOffHook && ScrollsWindow(c)) {
    platform::ScreenCell row[platform::kScreenColumns];
    const int top = screen_.WindowTop();
    screen_.SaveRect(screen_.WindowLeft(), top, screen_.WindowRight(), top, row);
    ScrollOffHook(row, screen_.WindowColumns());
  }
  screen_.WriteChar(c);
}

// On the window's last row a line feed scrolls it, and so does a glyph in
// the last column (the cursor wraps at once).
bool TextScreenAnsi::ScrollsWindow(uint8_t c) const {
  if (screen_.WhereY() != screen_.WindowRows()) return false;
  if (c == '\n') return true;
  const bool moves_only = c == '\r' || c == '\b' || c == '\a' || c == '\t';
  return !moves_only && screen_.WhereX() == screen_.WindowColumns();
}

TextScreenAnsi& ScreenAnsiTarget() {
  static TextScreenAnsi target(platform::Screen());
  return target;
}

AnsiEmulator& Ansi() {
  static AnsiEmulator emulator(ScreenAnsiTarget());
  return emulator;
}

}  // namespace talvern
