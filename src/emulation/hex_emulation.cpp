/*
 * Turns each received byte into two hex digits and one character cell, written straight into the
 * text window. Feed opens a row through StartRow when none is open or the current one is full,
 * then places the byte with Put. offset_ and in_row_ persist between calls, so one row may be
 * filled by several blocks.
 */
#include "emulation/hex_emulation.h"

#include <cstdio>

namespace talvern {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

bool Printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

void HexEmulation::Reset() {
  offset_ = 0;
  in_row_ = 0;
  row_started_ = false;
}

void HexEmulation::Put(int column, uint8_t ch) {
  screen_.WriteAt(screen_.WindowLeft() + column - 1, screen_.WindowTop() + screen_.WhereY() - 1,
                  std::string_view(reinterpret_cast<const char*>(&ch), 1), kAttr);
}

// A new row below the last (the window scrolling when it is full), its
// offset written and the rest blank.
void HexEmulation::StartRow() {
  // The text attribute is borrowed while the row is opened and put back at the end.
  const uint8_t attr = screen_.TextAttr();
  screen_.SetTextAttr(kAttr);
  if (row_started_ || screen_.WhereX() != 1) {
    if (screen_.WhereY() == screen_.WindowRows()) {
      platform::ScreenCell row[platform::kScreenColumns];
      const int top = screen_.WindowTop();
      // The top row must be copied before the line feed below scrolls it away.
      screen_.SaveRect(screen_.WindowLeft(), top, screen_.WindowRight(), top, row);
      RowScrolledOff(row, screen_.WindowColumns());
    }
    screen_.WriteChar('\r');
    screen_.WriteChar('\n');
  }
  screen_.ClearToEndOfLine();
  char offset[16];
  // Eight digits hold 32 bits: offset 0x100000010 shows as 00000010.
  std::snprintf(offset, sizeof offset, "%08llx", static_cast<unsigned long long>(offset_ & 0xFFFFFFFFull));
  screen_.WriteAt(screen_.WindowLeft(), screen_.WindowTop() + screen_.WhereY() - 1, offset, kAttr);
  screen_.SetTextAttr(attr);
  row_started_ = true;
  in_row_ = 0;
}

void HexEmulation::Feed(const uint8_t* data, size_t length) {
  for (size_t n = 0; n < length; ++n) {
    // A full row waits for the next byte, so the window does not scroll early.
    if (!row_started_ || in_row_ == kBytesPerRow) StartRow();
    const uint8_t c = data[n];
    Put(HexColumnOf(in_row_), static_cast<uint8_t>(kDigits[c >> 4]));
    Put(HexColumnOf(in_row_) + 1, static_cast<uint8_t>(kDigits[c & 0x0F]));
    Put(TextColumnOf(in_row_), Printable(c) ? c : '.');
    ++in_row_;
    ++offset_;
  }
  // After the sixteenth byte the cursor rests at column 77, just past the characters.
  if (row_started_) screen_.GotoXY(in_row_ < kBytesPerRow ? HexColumnOf(in_row_) : TextColumnOf(in_row_), screen_.WhereY());
}

}  // namespace talvern
