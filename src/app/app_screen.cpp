#include "app/app_screen.h"

#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"

namespace talvern::app_screen {

using platform::Screen;

platform::TextScreen& Device() { return Screen(); }
int ScreenRows() { return Screen().ScreenRows(); }
int ScreenColumns() { return Screen().ScreenColumns(); }
void SetWindow(int left, int top, int right, int bottom) { Screen().Window(left, top, right, bottom); }
void WholeScreenWindow() { Screen().FullWindow(); }
void ClearWindow() { Screen().ClearWindow(); }
int WindowRight() { return Screen().WindowRight(); }
void SetTextAttr(uint8_t attr) { Screen().SetTextAttr(attr); }
uint8_t TextAttr() { return Screen().TextAttr(); }
void GotoXY(int x, int y) { Screen().GotoXY(x, y); }
int WhereX() { return Screen().WhereX(); }
int WhereY() { return Screen().WhereY(); }
int CursorColumn() { return Screen().CursorColumn(); }
int CursorRow() { return Screen().CursorRow(); }
void SetCursorPosition(int column, int row) { Screen().SetCursorPosition(column, row); }
void ShowCursor(bool visible) { Screen().ShowCursor(visible); }
void WriteChar(uint8_t c) { Screen().WriteChar(c); }
void Write(std::string_view text) { Screen().WriteText(text); }
void WriteLine(std::string_view text) { Screen().WriteLine(text); }
void WriteAt(int x, int y, std::string_view text, uint8_t attr) { Screen().WriteAt(x, y, text, attr); }
void FillAt(int x, int y, uint8_t ch, int count, uint8_t attr) { Screen().FillAt(x, y, ch, count, attr); }
std::size_t RectCellCount(int left, int top, int right, int bottom) {
  return platform::TextScreen::RectCellCount(left, top, right, bottom);
}
void SaveRect(int left, int top, int right, int bottom, platform::ScreenCell* cells) {
  Screen().SaveRect(left, top, right, bottom, cells);
}
void RestoreRect(int left, int top, int right, int bottom, const platform::ScreenCell* cells) {
  Screen().RestoreRect(left, top, right, bottom, cells);
}
void Sound(int hertz) { Screen().Sound(hertz); }
void NoSound() { Screen().NoSound(); }
void Tone(int hertz, uint32_t ms) { Screen().Tone(hertz, ms); }
bool KeyPressed() { return platform::KeyPressed(); }
uint8_t ReadKey() { return platform::ReadKey(); }
Key ReadFullKey() {
  Key key;
  key.code = ReadKey();
  if (key.code == 0) {
    key.code = ReadKey();
    key.extended = true;
  }
  return key;
}
bool IsVga() { return Screen().IsVga(); }

}  // namespace talvern::app_screen
