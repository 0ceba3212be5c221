/*
 * Checks TextScreen as a grid of character and attribute cells with a cursor and a window. Text
 * output and GotoXY use coordinates relative to the window, while WriteAt, FillAt, CellAt and
 * SetCursorPosition use those of the screen; both start at 1. Tests often fill the screen with a
 * marker first, so that cells which were cleared can be told from cells which were never touched.
 * Bells and changes are counted apart from the cells.
 */
#include "platform/console/text_screen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace talvern::platform {
namespace {

// Text output inside a small window: what the cells, cursor and bell count
// are after a byte string.
struct OutputCase {
  const char* name;
  std::string bytes;
  int expect_x;  // window-relative
  int expect_y;
  // A dot is an untouched cell and a space is one that was blanked by a scroll.
  std::vector<std::string> expect_rows;  // the window's rows, left to right
  int expect_bells;
  friend void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
};

class TextOutputTest : public ::testing::TestWithParam<OutputCase> {};

// A 4x3 window at columns 11-14, rows 6-8, on a screen filled with '.'.
TEST_P(TextOutputTest, LeavesCellsAndCursor) {
  const OutputCase& c = GetParam();
  TextScreen screen;
  for (int row = 1; row <= kScreenRows; ++row) screen.FillAt(1, row, '.', kScreenColumns, 0x07);
  screen.Window(11, 6, 14, 8);
  screen.SetTextAttr(0x1E);
  screen.WriteText(c.bytes);
  EXPECT_EQ(screen.WhereX(), c.expect_x);
  EXPECT_EQ(screen.WhereY(), c.expect_y);
  for (int y = 1; y <= 3; ++y) {
    // Window row 1 is screen row 6, and offset 10 in the row is column 11.
    EXPECT_EQ(screen.RowBytes(5 + y).substr(10, 4), c.expect_rows[y - 1]) << "row " << y;
    // Outside the window nothing changed.
    EXPECT_EQ(screen.RowBytes(5 + y).substr(0, 10), std::string(10, '.'));
    // The 66 columns from 15 to 80 lie to the right of the window.
    EXPECT_EQ(screen.RowBytes(5 + y).substr(14), std::string(66, '.'));
  }
  // Rows 5 and 9 touch the window above and below, so a scroll that moved too many rows would show
  // here.
  EXPECT_EQ(screen.RowBytes(5), std::string(80, '.'));
  EXPECT_EQ(screen.RowBytes(9), std::string(80, '.'));
  EXPECT_EQ(screen.BellCount(), static_cast<uint64_t>(c.expect_bells));
}

// Filling the last column wraps at once: after "abcd" the cursor is at column 1 of row 2. In the
// scroll case twelve digits fill the window, so the thirteenth needs a new row: "1111" is lost,
// the other rows move up and "4" lands on a blanked row. Text with a zero byte is given a length,
// so that it does not end there.
INSTANTIATE_TEST_SUITE_P(
    Bytes, TextOutputTest,
    ::testing::Values(
        OutputCase{"plain", "ab", 3, 1, {"ab..", "....", "...."}, 0},
        OutputCase{"wrap_at_once", "abcd", 1, 2, {"abcd", "....", "...."}, 0},
        OutputCase{"cr", "abc\rX", 2, 1, {"Xbc.", "....", "...."}, 0},
        OutputCase{"lf_keeps_column", "ab\nc", 4, 2, {"ab..", "..c.", "...."}, 0},
        OutputCase{"bs_no_erase", "ab\bX", 3, 1, {"aX..", "....", "...."}, 0},
        OutputCase{"bs_at_column_1", "\bX", 2, 1, {"X...", "....", "...."}, 0},
        OutputCase{"bel_rings_no_glyph", "a\ab", 3, 1, {"ab..", "....", "...."}, 1},
        // No stop of the form 8k+1 is left in a 4-column window: the last column.
        OutputCase{"tab_to_the_last_column", "a\tb", 1, 2, {"a..b", "....", "...."}, 0},
        OutputCase{"tab_at_the_last_column_stays", "abc\t\tX", 1, 2, {"abcX", "....", "...."}, 0},
        OutputCase{"controls_are_glyphs", std::string("\0\x0c\x1b\x7f", 4), 1, 2,
                   {std::string("\0\x0c\x1b\x7f", 4), "....", "...."}, 0},
        OutputCase{"scroll_window_only", "1111222233334", 2, 3, {"2222", "3333", "4   "}, 0},
        OutputCase{"lf_on_last_row_scrolls", "a\r\n\r\n\r\nb", 2, 3, {"....", "....", "b   "}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextScreenTest, TabMovesToTheNextStopOfTheWindowWritingNothing) {
  struct Case {
    int left;       // the window's first column on the screen
    int start_x;    // window-relative
    int expect_x;
  };
  // The stops are 1, 9, 17 and so on, counted from the window's left edge, and a tab moves to the
  // next one to the right. From 73 that would be 81, so it ends at column 80. The window at 11 is
  // 70 columns wide: from 65 the stop at 73 is out of reach and the cursor ends at 70.
  const Case cases[] = {{1, 1, 9}, {1, 8, 9}, {1, 9, 17}, {1, 72, 73}, {1, 73, 80}, {1, 79, 80}, {1, 80, 80},
                        {11, 1, 9}, {11, 65, 70}};
  for (const Case& c : cases) {
    TextScreen screen;
    for (int row = 1; row <= kScreenRows; ++row) screen.FillAt(1, row, '.', kScreenColumns, 0x07);
    screen.Window(c.left, 2, kScreenColumns, 22);
    screen.GotoXY(c.start_x, 3);
    screen.WriteChar('\t');
    EXPECT_EQ(screen.WhereX(), c.expect_x) << "from column " << c.start_x << " of a window at " << c.left;
    EXPECT_EQ(screen.WhereY(), 3);
    // The window starts at screen row 2, so its row 3 is screen row 4.
    EXPECT_EQ(screen.RowBytes(4), std::string(80, '.'));
  }
  TextScreen screen;
  screen.WriteText("a\tb\tc");
  // The letters stand at columns 1, 9 and 17. The gaps are the blanks of a new screen, not spaces
  // written by the tab.
  EXPECT_EQ(screen.RowBytes(1).substr(0, 20), "a       b       c   ");
}

TEST(TextScreenTest, ScrolledRowTakesTheTextAttribute) {
  TextScreen screen;
  screen.Window(1, 1, 80, 2);
  screen.SetTextAttr(0x4F);
  // The first line feed moves to row 2, the window's last, and the second scrolls.
  screen.WriteText("\n\n");
  EXPECT_EQ(screen.CellAt(1, 2), (ScreenCell{' ', 0x4F}));
  EXPECT_EQ(screen.CellAt(80, 2), (ScreenCell{' ', 0x4F}));
  EXPECT_EQ(screen.CellAt(1, 3), (ScreenCell{' ', 0x07}));  // below the window
}

TEST(TextScreenTest, MovesOutsideTheWindowAreIgnored) {
  TextScreen screen;
  screen.Window(10, 5, 19, 9);  // 10 x 5
  screen.GotoXY(3, 2);
  // A bad coordinate cancels the whole move and is not clamped: 11 is one past the width and 6 one
  // past the height.
  const int cases[][2] = {{0, 1}, {1, 0}, {11, 1}, {1, 6}, {-1, -1}, {100000, 3}};
  for (const auto& xy : cases) {
    screen.GotoXY(xy[0], xy[1]);
    EXPECT_EQ(screen.WhereX(), 3) << xy[0] << "," << xy[1];
    EXPECT_EQ(screen.WhereY(), 2);
  }
  // Window column 3 is screen column 10 + 3 - 1 = 12, and row 2 is 5 + 2 - 1 = 6.
  EXPECT_EQ(screen.CursorColumn(), 12);
  EXPECT_EQ(screen.CursorRow(), 6);
  screen.GotoXY(10, 5);
  EXPECT_EQ(screen.CursorColumn(), 19);
  EXPECT_EQ(screen.CursorRow(), 9);
  // Absolute moves reach the whole screen, off-screen ones are ignored.
  screen.SetCursorPosition(80, 25);
  screen.SetCursorPosition(81, 1);
  screen.SetCursorPosition(1, 0);
  EXPECT_EQ(screen.CursorColumn(), 80);
  EXPECT_EQ(screen.CursorRow(), 25);
}

TEST(TextScreenTest, WindowRejectsBadRectanglesAndHomesTheCursor) {
  TextScreen screen;
  screen.Window(5, 5, 10, 10);
  // Each of these four calls breaks one rule: column 0, column 81, left beyond right, and row 26.
  // A rejected call leaves the earlier window in place.
  screen.Window(0, 1, 10, 10);
  screen.Window(1, 1, 81, 10);
  screen.Window(6, 5, 5, 10);
  screen.Window(1, 3, 10, 26);
  EXPECT_EQ(screen.WindowLeft(), 5);
  EXPECT_EQ(screen.WindowTop(), 5);
  EXPECT_EQ(screen.WindowRight(), 10);
  EXPECT_EQ(screen.WindowBottom(), 10);
  EXPECT_EQ(screen.WindowRows(), 6);
  EXPECT_EQ(screen.WhereX(), 1);
  EXPECT_EQ(screen.WhereY(), 1);
}

TEST(TextScreenTest, ClearingUsesTheTextAttributeInsideTheWindow) {
  TextScreen screen;
  screen.FillAt(1, 3, 'x', 80, 0x07);
  screen.FillAt(1, 4, 'x', 80, 0x07);
  screen.Window(5, 3, 8, 4);
  screen.SetTextAttr(0x70);
  // This is screen column 7 of row 4. Clearing stops at the window's edge, so columns 7 and 8 go
  // blank and column 9 keeps its 'x' and its attribute.
  screen.GotoXY(3, 2);
  screen.ClearToEndOfLine();
  EXPECT_EQ(screen.RowBytes(4).substr(0, 10), "xxxxxx  xx");
  EXPECT_EQ(screen.CellAt(7, 4).attr, 0x70);
  EXPECT_EQ(screen.CellAt(9, 4).attr, 0x07);
  EXPECT_EQ(screen.WhereX(), 3);
  // Unlike ClearToEndOfLine, this also sends the cursor to the window's first cell.
  screen.ClearWindow();
  EXPECT_EQ(screen.RowBytes(3).substr(0, 10), "xxxx    xx");
  EXPECT_EQ(screen.WhereX(), 1);
  EXPECT_EQ(screen.WhereY(), 1);
}

TEST(TextScreenTest, DirectWritesAreClippedAndLeaveTheCursor) {
  TextScreen screen;
  screen.GotoXY(7, 7);
  // Direct writes store control bytes as glyphs and do not wrap. Columns 78 to 80 take the first
  // three bytes and the rest is dropped, so no bell rings.
  screen.WriteAt(78, 1, std::string("a\r\n\a\bz", 6), 0x4E);
  EXPECT_EQ(screen.RowBytes(1).substr(77), "a\r\n");
  EXPECT_EQ(screen.RowBytes(2), std::string(80, ' '));
  EXPECT_EQ(screen.CellAt(78, 1).attr, 0x4E);
  EXPECT_EQ(screen.BellCount(), 0u);
  // The letters would go to columns -1, 0 and 1, so just the 'c' is visible.
  screen.WriteAt(-1, 2, "abc", 0x07);  // starts left of the screen
  EXPECT_EQ(screen.RowBytes(2).substr(0, 2), "c ");
  screen.WriteAt(1, 26, "lost", 0x07);
  screen.FillAt(79, 3, '#', 10, 0x07);
  EXPECT_EQ(screen.RowBytes(3).substr(76), "  ##");
  EXPECT_EQ(screen.WhereX(), 7);
  EXPECT_EQ(screen.WhereY(), 7);
}

TEST(TextScreenTest, SaveAndRestoreGiveBackCellsAndAttributesExactly) {
  TextScreen screen;
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenColumns; ++col) {
      // The values vary from cell to cell, so a block put back one row or column off would not
      // match.
      screen.FillAt(col, row, static_cast<uint8_t>(row * 80 + col), 1, static_cast<uint8_t>(col * 3 + row));
    }
  }
  TextScreen before = screen;
  // SaveRect gets a bare pointer, so the caller must size the buffer: (61 - 20 + 1) x (18 - 5 + 1)
  // = 588 cells.
  std::vector<ScreenCell> saved(TextScreen::RectCellCount(20, 5, 61, 18));
  ASSERT_EQ(saved.size(), 42u * 14u);
  screen.SaveRect(20, 5, 61, 18, saved.data());
  screen.Window(20, 5, 61, 18);
  screen.SetTextAttr(0x1F);
  screen.ClearWindow();
  screen.WriteText("scribble over it all\r\n\n\n");
  screen.RestoreRect(20, 5, 61, 18, saved.data());
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenColumns; ++col) {
      ASSERT_EQ(screen.CellAt(col, row), before.CellAt(col, row)) << col << "," << row;
    }
  }
  // The count covers just the part on the screen: columns 78 to 80 and rows 24 to 25. A rectangle
  // whose right side is left of its left side has no cells.
  EXPECT_EQ(TextScreen::RectCellCount(78, 24, 90, 30), 3u * 2u);
  EXPECT_EQ(TextScreen::RectCellCount(10, 10, 9, 10), 0u);
}

TEST(TextScreenTest, SoundRingsOnceAndObserverHearsChangesAndBells) {
  // The counter is declared before the screen and so destroyed after it, which keeps the observer
  // pointer valid for the screen's whole life.
  struct Counter : TextScreen::Observer {
    int changes = 0, bells = 0;
    void ScreenChanged() override { ++changes; }
    void ScreenBell() override { ++bells; }
  } counter;
  TextScreen screen;
  screen.SetObserver(&counter);
  const uint64_t before = screen.ChangeCount();
  screen.Sound(440);
  screen.NoSound();
  screen.WriteChar('\a');
  screen.WriteChar('x');
  // Sound and the bell character ring once each and NoSound adds nothing. Neither ring counts as a
  // change; the 'x' is the one change.
  EXPECT_EQ(counter.bells, 2);
  EXPECT_EQ(screen.BellCount(), 2u);
  EXPECT_EQ(counter.changes, 1);
  EXPECT_EQ(screen.ChangeCount(), before + 1);
  EXPECT_TRUE(screen.IsVga());
}

TEST(TextScreenTest, OutputWithTheCursorOutsideTheWindowLandsInIt) {
  TextScreen screen;
  screen.Window(10, 10, 20, 12);
  // An absolute move may leave the window. The next character is then placed at the window's first
  // cell, not at the cursor.
  screen.SetCursorPosition(1, 1);
  screen.WriteChar('q');
  EXPECT_EQ(screen.CellAt(10, 10).ch, 'q');
  EXPECT_EQ(screen.CellAt(1, 1).ch, ' ');
}

}  // namespace
}  // namespace talvern::platform
