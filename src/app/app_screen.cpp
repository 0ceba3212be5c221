/*
 * Passes screen calls straight to the platform's text screen and key reads to its keyboard,
 * fetching the screen anew on each call and keeping no state of its own. ReadFullKey alone adds
 * logic.
 */
#include "app/app_screen.h"

#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"

namespace talvern::app_screen {

using platform::Screen;

int ScreenRows() { return Screen().ScreenRows(); }
int ScreenColumns() { return Screen().ScreenColumns(); }
void SetWindow(int left, int top, int right, int bottom) { Screen().Window(left, top, right, bottom); }
void WholeScreenWindow() { Screen().FullWindow(); }
void ClearWindow() { Screen().ClearWindow(); }
void SetTextAttr(uint8_t attr) { Screen().SetTextAttr(attr); }
uint8_t TextAttr() { return Screen().TextAttr(); }
void GotoXY(int x, int y) { Screen().GotoXY(x, y); }
int WhereX() { return Screen().WhereX(); }
int WhereY() { return Screen().WhereY(); }
void WriteChar(uint8_t c) { Screen().WriteChar(c); }
void Write(std::string_view text) { Screen().WriteText(text); }
void WriteLine(std::string_view text) { Screen().WriteLine(text); }
void WriteAt(int x, int y, std::string_view text, uint8_t attr) { Screen().WriteAt(x, y, text, attr); }
bool KeyPressed() { return platform::KeyPressed(); }
uint8_t ReadKey() { return platform::ReadKey(); }
Key ReadFullKey() {
  Key key;
  key.code = ReadKey();
  // A 0 means the scan code is still queued; left unread, it would pass for a character at the
  // next read. Reads of 0 then 59 give code 59 extended, a lone 59 the character ';'.
  if (key.code == 0) {
    key.code = ReadKey();
    key.extended = true;
  }
  return key;
}
bool IsVga() { return Screen().IsVga(); }

}  // namespace talvern::app_screen
