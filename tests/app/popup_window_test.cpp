/*
 * Checks that popups draw their frame, title and body, set the text window to their inside, and
 * put back what they covered when closed. The popups form a stack with a fixed limit, and the
 * tests close them from the top down. Each test starts from a patterned screen and compares
 * whole-screen copies taken before opening and after closing.
 */
#include "app/popup_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/console/text_screen.h"

namespace talvern {
namespace {

using platform::ScreenCell;

class PopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetScreen();
    ResetPopupStack();
    // A screen of distinct cells, so any cell not restored shows.
    for (int row = 1; row <= 25; ++row) {
      for (int col = 1; col <= 80; ++col) {
        screen().FillAt(col, row, static_cast<uint8_t>('!' + (row * 7 + col) % 90), 1,
                        static_cast<uint8_t>((row + col) & 0xFF));
      }
    }
    // Away from the home position, so a cursor that was merely reset would fail the check after
    // the last close.
    screen().SetCursorPosition(33, 17);
  }
  void TearDown() override {
    while (PopupStack.Count > 0) ClosePopup(PopupStack.Entries[PopupStack.Count]);
  }
  static platform::TextScreen& screen() { return platform::Screen(); }
  static std::vector<ScreenCell> Snapshot() {
    // Copies all 2000 cells, so later writes to the screen do not change the snapshot.
    const ScreenCell* cells = screen().Cells();
    return {cells, cells + 80 * 25};
  }
};

TEST_F(PopupTest, FiveOpenASixthIsRefusedAndClosingRestoresEverything) {
  const auto before = Snapshot();
  std::vector<PopupRecord*> open;
  for (int i = 0; i < kMaxPopups; ++i) {
    // Each popup is shifted by 3 columns and 1 row, from 2-40 by 2-12 to 14-52 by 6-16. They
    // overlap, so an upper one covers parts of those below and has to bring them back too. Framed
    // and unframed ones alternate.
    PopupRecord* p = OpenPopup(2 + i * 3, 2 + i, 40 + i * 3, 12 + i, 0x1F, 0x0F, i % 2 == 0, "Pop");
    ASSERT_NE(p, nullptr) << i;
    screen().WriteText("scribble over the pop-up body");
    open.push_back(p);
  }
  EXPECT_EQ(PopupStack.Count, 5);
  EXPECT_EQ(OpenPopup(1, 1, 10, 5, 0x70, 0x70, true, "sixth"), nullptr);
  EXPECT_EQ(PopupStack.Count, 5);
  // A refused popup must leave the stack as it was, with the fifth still on top.
  EXPECT_EQ(PopupStack.Entries[5], open.back());

  // Newest first, because a popup opened later lies over the earlier ones.
  for (auto it = open.rbegin(); it != open.rend(); ++it) ClosePopup(*it);
  EXPECT_EQ(PopupStack.Count, 0);
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(screen().CursorColumn(), 33);
  EXPECT_EQ(screen().CursorRow(), 17);
  EXPECT_EQ(screen().WindowLeft(), 1);
  EXPECT_EQ(screen().WindowTop(), 1);
  EXPECT_EQ(screen().WindowRight(), 80);
  EXPECT_EQ(screen().WindowBottom(), 25);
}

TEST_F(PopupTest, FrameTitleAndBody) {
  // The first attribute colours the body and the second the frame and title. With a frame the text
  // window shrinks by one cell on each side, to 11-29 by 6-9.
  PopupRecord* p = OpenPopup(10, 5, 30, 10, 0x1F, 0x0F, true, "Title");
  ASSERT_NE(p, nullptr);
  const struct {
    int col, row;
    uint8_t ch;
  } frame[] = {{10, 5, 0xD5}, {11, 5, 0xCD}, {30, 5, 0xB8}, {10, 7, 0xB3},
               {30, 7, 0xB3}, {10, 10, 0xD4}, {20, 10, 0xCD}, {30, 10, 0xBE}};
  for (const auto& f : frame) {
    EXPECT_EQ(screen().CellAt(f.col, f.row), (ScreenCell{f.ch, 0x0F})) << f.col << "," << f.row;
  }
  // Inner width 19: the title starts at 11 + (19 - 5) div 2.
  EXPECT_EQ(screen().CellAt(17, 5).ch, 0xCD);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(screen().CellAt(18 + i, 5), (ScreenCell{uint8_t("Title"[i]), 0x0F}));
  EXPECT_EQ(screen().CellAt(23, 5).ch, 0xCD);
  for (int row = 6; row <= 9; ++row) {
    for (int col = 11; col <= 29; ++col) ASSERT_EQ(screen().CellAt(col, row), (ScreenCell{' ', 0x1F}));
  }
  EXPECT_EQ(screen().WindowLeft(), 11);
  EXPECT_EQ(screen().WindowTop(), 6);
  EXPECT_EQ(screen().WindowRight(), 29);
  EXPECT_EQ(screen().WindowBottom(), 9);
  EXPECT_EQ(screen().TextAttr(), 0x1F);
  ClosePopup(p);

  // A title wider than the inside is cut to it and starts right after the corner.
  p = OpenPopup(1, 1, 6, 3, 0x70, 0x70, true, "Much too long");
  ASSERT_NE(p, nullptr);
  // Columns 1-6 leave 4 cells between the corners, enough for "Much".
  EXPECT_EQ(screen().RowBytes(1).substr(0, 6), "\xD5Much\xB8");
  ClosePopup(p);
}

TEST_F(PopupTest, UnframedUsesTheWholeAreaAndClosingReappliesThePopupBelow) {
  PopupRecord* terminal = OpenPopup(1, 2, 80, 22, 0x07, 0x07, false, "Terminal");
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(screen().CellAt(1, 2), (ScreenCell{' ', 0x07}));  // no frame drawn
  EXPECT_EQ(screen().WindowTop(), 2);
  EXPECT_EQ(screen().WindowBottom(), 22);
  screen().WriteText("line data");
  // Set after opening, so it is not the popup's own attribute. Closing the dialog brings back 0x07
  // and not this value, while the cursor position does survive.
  screen().SetTextAttr(0x1C);
  const auto with_terminal = Snapshot();
  const int x = screen().WhereX();

  PopupRecord* dialog = OpenPopup(20, 8, 60, 14, 0x70, 0x70, true, "Dialog");
  ASSERT_NE(dialog, nullptr);
  ClosePopup(dialog);
  EXPECT_TRUE(Snapshot() == with_terminal);
  EXPECT_EQ(PopupStack.Count, 1);
  EXPECT_EQ(screen().WindowTop(), 2);
  EXPECT_EQ(screen().WindowBottom(), 22);
  EXPECT_EQ(screen().TextAttr(), 0x07);  // the terminal window's body attribute again
  EXPECT_EQ(screen().WhereX(), x);
  EXPECT_EQ(screen().WhereY(), 1);
  ClosePopup(nullptr);  // nothing happens
  EXPECT_EQ(PopupStack.Count, 1);
}

}  // namespace
}  // namespace talvern
