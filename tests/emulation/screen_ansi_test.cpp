/*
 * Feeds escape sequences byte by byte to the ANSI emulator and reads the outcome back from the
 * shared text screen: cells, rows, cursor and bell count. The fixture fills all 25 rows with 'x'
 * before it narrows the window, so a row outside the window that no longer holds 80 of them has
 * been overwritten. Time comes from a virtual tick source, which records how long the bell paused.
 */
#include "emulation/screen_ansi.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console/text_screen.h"
#include "testing/virtual_tick_source.h"

namespace talvern {
namespace {

// The emulator on the program's screen inside the terminal window (rows 2-22).
class ScreenAnsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetScreen();
    for (int row = 1; row <= 25; ++row) screen().FillAt(1, row, 'x', 80, 0x07);
    screen().Window(1, 2, 80, 22);
    Ansi().AnsiReset();
    Feed("\x1b[0m");
  }
  static platform::TextScreen& screen() { return platform::Screen(); }
  static void Feed(const std::string& bytes) {
    for (char c : bytes) AnsiFeed(static_cast<uint8_t>(c));
  }
  static std::string Row(int row) { return std::string(screen().RowBytes(row)); }

  platform::VirtualTickSource clock_;
  platform::ScopedTickSource scoped_{clock_};
};

TEST_F(ScreenAnsiTest, ErasesStayInsideTheWindow) {
  screen().GotoXY(5, 21);
  Feed("\x1b[J");
  // Window row 21 is screen row 22. With the cursor in column 5, four cells survive to its left
  // and 76 are blanked.
  EXPECT_EQ(Row(22), std::string(4, 'x') + std::string(76, ' '));
  EXPECT_EQ(Row(21), std::string(80, 'x'));
  EXPECT_EQ(Row(23), std::string(80, 'x'));

  Feed("\x1b[1;44m\x1b[2J");
  EXPECT_EQ(Row(1), std::string(80, 'x'));
  EXPECT_EQ(Row(2), std::string(80, ' '));
  // Erased cells take the current colours: 44 gives background 1 and bold lifts foreground 7 to
  // 15, hence 0x1F.
  EXPECT_EQ(screen().CellAt(80, 22), (platform::ScreenCell{' ', 0x1F}));
  EXPECT_EQ(Row(23), std::string(80, 'x'));
  EXPECT_EQ(screen().CursorRow(), 2);
  EXPECT_EQ(screen().CursorColumn(), 1);
}

TEST_F(ScreenAnsiTest, MovesAreWindowRelativeAndTheBellSoundsAndPauses) {
  Feed("\x1b[21;80H*");  // the last cell: writing it wraps and scrolls the window only
  // Written on screen row 22, then carried up one row by the scroll.
  EXPECT_EQ(screen().CellAt(80, 21).ch, '*');
  EXPECT_EQ(Row(1), std::string(80, 'x'));
  EXPECT_EQ(Row(23), std::string(80, 'x'));
  Feed("\x1b[5;10H");
  EXPECT_EQ(screen().CursorColumn(), 10);
  // The window starts on screen row 2, so window row 5 is screen row 6.
  EXPECT_EQ(screen().CursorRow(), 6);
  Feed("\x1b[22;1H");  // below the window: ignored
  EXPECT_EQ(screen().CursorRow(), 6);

  const auto bells = screen().BellCount();
  Feed("\a");
  EXPECT_EQ(screen().BellCount(), bells + 1);
  EXPECT_EQ(clock_.slept_ms(), 200u);
}

TEST_F(ScreenAnsiTest, TabsStopEveryEightColumnsAndAtTheWindowsRightEdge) {
  screen().ClearWindow();
  Feed("a\tb\tc\r\n");
  EXPECT_EQ(Row(2).substr(0, 20), "a       b       c   ");
  Feed("\x1b[2;75H\t*");  // no stop is left after column 73: the last column
  EXPECT_EQ(screen().CellAt(80, 3).ch, '*');
  EXPECT_EQ(Row(3).substr(74, 5), std::string(5, ' '));
  Feed("\x1b[3;80H\t");  // at the last column it stays
  EXPECT_EQ(screen().CursorColumn(), 80);
  EXPECT_EQ(screen().CursorRow(), 4);
}

}  // namespace
}  // namespace talvern
