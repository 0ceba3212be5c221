/*
 * Keeps an 80x25 cell buffer in memory and applies terminal-style output, direct writes and
 * rectangle copies to it. Text output starts from the cursor, is held inside the window, and may
 * wrap or scroll there; direct writes ignore both window and cursor. Mutations end in Changed,
 * which bumps the counter and tells the observer, while rings go through Bell and leave that
 * counter alone.
 */
#include "platform/console/text_screen.h"

#include <algorithm>
#include <cstring>

#include "platform/support/bios_ticks.h"

namespace talvern::platform {
namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kBs = 8;
constexpr uint8_t kBel = 7;
constexpr uint8_t kTab = 9;
constexpr int kTabWidth = 8;

bool OnScreen(int column, int row) {
  return column >= 1 && column <= kScreenColumns && row >= 1 && row <= kScreenRows;
}

// Clips an inclusive rectangle to the screen; false when nothing is left.
bool ClipRect(int& left, int& top, int& right, int& bottom) {
  left = std::max(left, 1);
  top = std::max(top, 1);
  right = std::min(right, kScreenColumns);
  bottom = std::min(bottom, kScreenRows);
  return left <= right && top <= bottom;
}

}  // namespace

TextScreen::TextScreen() = default;

void TextScreen::Window(int left, int top, int right, int bottom) {
  // A rectangle that is partly off the screen is refused, not clipped. This keeps 1 <= left_ <=
  // right_ <= 80 and 1 <= top_ <= bottom_ <= 25, which the unchecked At and the std::clamp calls
  // depend on.
  if (left < 1 || top < 1 || right > kScreenColumns || bottom > kScreenRows) return;
  if (left > right || top > bottom) return;
  left_ = left;
  top_ = top;
  right_ = right;
  bottom_ = bottom;
  cursor_col_ = left;
  cursor_row_ = top;
  Changed();
}

void TextScreen::GotoXY(int x, int y) {
  if (x < 1 || y < 1 || x > WindowColumns() || y > WindowRows()) return;
  // Window column 1 is left_ itself: with left_ at 10, x = 5 gives screen column 14.
  cursor_col_ = left_ + x - 1;
  cursor_row_ = top_ + y - 1;
  Changed();
}

void TextScreen::SetCursorPosition(int column, int row) {
  if (!OnScreen(column, row)) return;
  cursor_col_ = column;
  cursor_row_ = row;
  Changed();
}

void TextScreen::ShowCursor(bool visible) {
  // Returning early keeps the change count still when nothing changed, so a renderer is not woken
  // for it.
  if (cursor_visible_ == visible) return;
  cursor_visible_ = visible;
  Changed();
}

// The absolute cursor may have been put outside the window; text output
// always lands inside it.
void TextScreen::KeepCursorInWindow() {
  cursor_col_ = std::clamp(cursor_col_, left_, right_);
  cursor_row_ = std::clamp(cursor_row_, top_, bottom_);
}

void TextScreen::ScrollWindowUp() {
  const size_t width = static_cast<size_t>(WindowColumns());
  // Rows move from the top down, so each one is copied before the next step overwrites it. In a
  // one-row window the loop does not run and the row is just blanked.
  for (int row = top_; row < bottom_; ++row) {
    std::memmove(&At(left_, row), &At(left_, row + 1), width * sizeof(ScreenCell));
  }
  std::fill_n(&At(left_, bottom_), width, ScreenCell{' ', attr_});
}

void TextScreen::LineFeed() {
  if (cursor_row_ < bottom_) {
    ++cursor_row_;
  } else {
    ScrollWindowUp();
  }
}

void TextScreen::WriteChar(uint8_t c) {
  KeepCursorInWindow();
  switch (c) {
    case kCr:
      cursor_col_ = left_;
      break;
    case kLf:
      LineFeed();
      break;
    case kBs:
      if (cursor_col_ > left_) --cursor_col_;
      break;
    case kBel:
      Bell();
      // Returns before Changed because a ring alters no cell and no cursor; Bell has already told
      // the observer.
      return;
    case kTab: {
      // The next stop of the form 8k+1, or the last column when none is left.
      const int x = cursor_col_ - left_ + 1;
      // Column 1 gives 0 + 8 + 1 = 9, and column 9 gives 17. In an 80-column window, column 73
      // gives 81, which the next line limits to 80.
      const int stop = (x - 1) / kTabWidth * kTabWidth + kTabWidth + 1;
      cursor_col_ = left_ + std::min(stop, WindowColumns()) - 1;
      break;
    }
    default:
      At(cursor_col_, cursor_row_) = {c, attr_};
      // Wrapping happens as soon as the last column is filled, so a glyph in the window's
      // bottom-right cell scrolls the window at once.
      if (++cursor_col_ > right_) {
        cursor_col_ = left_;
        LineFeed();
      }
      break;
  }
  Changed();
}

void TextScreen::WriteText(std::string_view text) {
  for (char c : text) WriteChar(static_cast<uint8_t>(c));
}

void TextScreen::ClearWindow() {
  for (int row = top_; row <= bottom_; ++row) {
    std::fill_n(&At(left_, row), WindowColumns(), ScreenCell{' ', attr_});
  }
  cursor_col_ = left_;
  cursor_row_ = top_;
  Changed();
}

void TextScreen::ClearToEndOfLine() {
  KeepCursorInWindow();
  // The clamp above guarantees a count of at least 1 and a run that stays within the window's row.
  std::fill_n(&At(cursor_col_, cursor_row_), right_ - cursor_col_ + 1, ScreenCell{' ', attr_});
  Changed();
}

void TextScreen::WriteAt(int column, int row, std::string_view text, uint8_t attr) {
  if (row < 1 || row > kScreenRows) return;
  for (size_t i = 0; i < text.size(); ++i) {
    // 64-bit arithmetic keeps the sum from overflowing when the column is near the limits of int.
    const int64_t col = int64_t{column} + static_cast<int64_t>(i);
    if (col > kScreenColumns) break;
    // Characters left of the screen are skipped but still take up their place: "HELLO" at column
    // -1 puts its first L in column 1.
    if (col < 1) continue;
    At(static_cast<int>(col), row) = {static_cast<uint8_t>(text[i]), attr};
  }
  Changed();
}

void TextScreen::FillAt(int column, int row, uint8_t ch, int count, uint8_t attr) {
  if (row < 1 || row > kScreenRows || count <= 0) return;
  const int64_t first = std::max<int64_t>(column, 1);
  // Column 78 with a count of 10 would end at 87, so it is cut to 80 and three cells are filled.
  const int64_t last = std::min<int64_t>(int64_t{column} + count - 1, kScreenColumns);
  for (int64_t col = first; col <= last; ++col) At(static_cast<int>(col), row) = {ch, attr};
  Changed();
}

size_t TextScreen::RectCellCount(int left, int top, int right, int bottom) {
  // Uses the same clipping as SaveRect and RestoreRect, so the count matches what they copy.
  // Corners (70, 20) and (90, 30) become 11 columns by 6 rows, 66 cells.
  if (!ClipRect(left, top, right, bottom)) return 0;
  return static_cast<size_t>(right - left + 1) * static_cast<size_t>(bottom - top + 1);
}

void TextScreen::SaveRect(int left, int top, int right, int bottom, ScreenCell* out) const {
  if (!ClipRect(left, top, right, bottom)) return;
  const size_t width = static_cast<size_t>(right - left + 1);
  for (int row = top; row <= bottom; ++row, out += width) {
    std::copy_n(&cells_[row - 1][left - 1], width, out);
  }
}

// The buffer holds only the clipped cells, packed without gaps, and carries no size of its own.
// Pass the same corners as for SaveRect, or the rows will be read at the wrong width.
void TextScreen::RestoreRect(int left, int top, int right, int bottom, const ScreenCell* in) {
  if (!ClipRect(left, top, right, bottom)) return;
  const size_t width = static_cast<size_t>(right - left + 1);
  for (int row = top; row <= bottom; ++row, in += width) {
    std::copy_n(in, width, &At(left, row));
  }
  Changed();
}

void TextScreen::Sound(int /*hertz*/) { Bell(); }

void TextScreen::Tone(int hertz, uint32_t ms) {
  Sound(hertz);
  HostSleepMilliseconds(ms);
  NoSound();
}

void TextScreen::Bell() {
  ++bell_count_;
  if (observer_) observer_->ScreenBell();
}

ScreenCell TextScreen::CellAt(int column, int row) const {
  if (!OnScreen(column, row)) return {};
  return cells_[row - 1][column - 1];
}

std::string TextScreen::RowBytes(int row) const {
  std::string bytes;
  if (row < 1 || row > kScreenRows) return bytes;
  bytes.reserve(kScreenColumns);
  for (const ScreenCell& cell : cells_[row - 1]) bytes.push_back(static_cast<char>(cell.ch));
  return bytes;
}

void TextScreen::Changed() {
  ++change_count_;
  if (observer_) observer_->ScreenChanged();
}

TextScreen& Screen() {
  static TextScreen screen;
  return screen;
}

void ResetScreen() {
  TextScreen& screen = Screen();
  // The assignment below replaces every field, the observer pointer included, so it is kept aside
  // and put back before Changed reports the blank screen.
  TextScreen::Observer* observer = screen.observer_;
  screen = TextScreen();
  screen.observer_ = observer;
  screen.Changed();
}

}  // namespace talvern::platform
