#pragma once
// The ANSI emulator on the program's text screen, module-wide as the terminal
// loop feeds it: it draws into the screen's current text window with the
// screen's current text attribute.
#include <cstdint>
#include <functional>

#include "emulation/ansi_emulator.h"
#include "platform/console/text_screen.h"

namespace talvern {

// AnsiScreen over a platform TextScreen.
class TextScreenAnsi final : public AnsiScreen {
 public:
  explicit TextScreenAnsi(platform::TextScreen& screen) : screen_(screen) {}

  void WriteChar(uint8_t c) override;
  void ClearWindow() override { screen_.ClearWindow(); }
  void ClearToEndOfLine() override { screen_.ClearToEndOfLine(); }
  int WhereX() override { return screen_.WhereX(); }
  int WhereY() override { return screen_.WhereY(); }
  void GotoXY(int x, int y) override { screen_.GotoXY(x, y); }
  int WindowRows() override { return screen_.WindowRows(); }
  uint8_t TextAttr() override { return screen_.TextAttr(); }
  void SetTextAttr(uint8_t attr) override { screen_.SetTextAttr(attr); }
  void Bell() override { screen_.Tone(220, 200); }
  platform::ScreenCell CellAt(int x, int y) override {
    return screen_.CellAt(screen_.WindowLeft() + x - 1, screen_.WindowTop() + y - 1);
  }
  void PutCell(int x, int y, platform::ScreenCell cell) override {
    const char ch = static_cast<char>(cell.ch);
    screen_.WriteAt(screen_.WindowLeft() + x - 1, screen_.WindowTop() + y - 1, {&ch, 1}, cell.attr);
  }

  // The window's top row, just before a character written scrolls it away.
  std::function<void(const platform::ScreenCell* row, int columns)> ScrollOffHook;

 private:
  bool ScrollsWindow(uint8_t c) const;

  platform::TextScreen& screen_;
};

// The adapter over platform::Screen() that Ansi() draws through.
TextScreenAnsi& ScreenAnsiTarget();

// The emulator bound to platform::Screen(), created (and reset, with the
// default hooks) on first use.
AnsiEmulator& Ansi();
inline void AnsiFeed(uint8_t c) { Ansi().AnsiFeed(c); }
inline void AnsiReset() { Ansi().AnsiReset(); }

}  // namespace talvern
