#pragma once
// The screen-and-keyboard operations of the application: everything in
// src/app draws, moves the cursor, beeps and reads keys through these, over
// the platform's text screen and keyboard. Coordinates are 1-based; text
// output goes to the current text window in the current attribute.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/console/text_screen.h"

namespace talvern::app_screen {

// The screen itself, for a layer that draws on it on its own (an emulation).
platform::TextScreen& Device();

int ScreenRows();
int ScreenColumns();
void SetWindow(int left, int top, int right, int bottom);
void WholeScreenWindow();
void ClearWindow();
int WindowRight();
void SetTextAttr(uint8_t attr);
uint8_t TextAttr();
void GotoXY(int x, int y);
int WhereX();
int WhereY();
// The cursor in absolute screen coordinates.
int CursorColumn();
int CursorRow();
void SetCursorPosition(int column, int row);
void ShowCursor(bool visible);
// Text output with CR, LF, BS and BEL handling and scrolling.
void WriteChar(uint8_t c);
void Write(std::string_view text);
void WriteLine(std::string_view text = {});
// A direct write at an absolute position; the cursor does not move.
void WriteAt(int x, int y, std::string_view text, uint8_t attr);
// `count` copies of `ch` from an absolute position, the cursor left alone.
void FillAt(int x, int y, uint8_t ch, int count, uint8_t attr);
// A rectangle's cells, for putting back what a window covered; `cells`
// holds RectCellCount of them.
std::size_t RectCellCount(int left, int top, int right, int bottom);
void SaveRect(int left, int top, int right, int bottom, platform::ScreenCell* cells);
void RestoreRect(int left, int top, int right, int bottom, const platform::ScreenCell* cells);
void Sound(int hertz);
void NoSound();
void Tone(int hertz, uint32_t ms);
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
