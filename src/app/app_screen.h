#pragma once
// The few screen-and-keyboard operations the application calls itself, over
// the platform's text screen. Coordinates are 1-based; text output goes to
// the current text window in the current attribute.
#include <cstdint>
#include <string_view>

namespace talvern::app_screen {

int ScreenRows();
int ScreenColumns();
void SetWindow(int left, int top, int right, int bottom);
void WholeScreenWindow();
void ClearWindow();
void SetTextAttr(uint8_t attr);
uint8_t TextAttr();
void GotoXY(int x, int y);
int WhereX();
int WhereY();
// Text output with CR, LF, BS and BEL handling and scrolling.
void WriteChar(uint8_t c);
void Write(std::string_view text);
void WriteLine(std::string_view text = {});
// A direct write at an absolute position; the cursor does not move.
void WriteAt(int x, int y, std::string_view text, uint8_t attr);
bool KeyPressed();
// A character; 0 for an extended key, whose scan code the next read returns.
uint8_t ReadKey();
// Reads a key and, for an extended key, its scan code.
struct Key {
  uint8_t code = 0;
  bool extended = false;
};
Key ReadFullKey();
bool IsVga();

}  // namespace talvern::app_screen
