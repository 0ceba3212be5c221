/*
 * Feeds bytes to a HexEmulation on a TextScreen of its own and reads the hex dump back from the
 * screen rows. The tests follow a dump as it grows: layout of a row, rows continued across Feed
 * calls, a fresh start after Reset, and rows handed to ScrollOffHook once the window is full.
 */
#include "emulation/hex_emulation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvern {
namespace {

// The terminal window of the program: columns 1-80, rows 2-22 (or fewer).
class HexEmulationTest : public ::testing::Test {
 protected:
  explicit HexEmulationTest(int bottom = 22) : hex_(screen_) {
    screen_.Window(1, 2, 80, bottom);
    // Trailing blanks are cut; for a blank row find_last_not_of gives npos, and npos + 1 wraps to
    // 0, leaving an empty string.
    hex_.ScrollOffHook = [this](const platform::ScreenCell* row, int columns) {
      std::string text;
      for (int i = 0; i < columns; ++i) text += static_cast<char>(row[i].ch);
      scrolled_.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
    };
  }
  void Feed(std::string_view bytes) { hex_.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  std::string Row(int row) {
    const std::string text = screen_.RowBytes(row);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  platform::TextScreen screen_;
  // Constructed from screen_, so it must stay declared after it.
  HexEmulation hex_;
  std::vector<std::string> scrolled_;
};

TEST_F(HexEmulationTest, EachByteIsTwoDigitsBesideItsCharacterSixteenToARow) {
  Feed("\x1b[A");
  EXPECT_EQ(Row(2), "00000000  1b 5b 41" + std::string(42, ' ') + ".[A");
  using namespace std::string_view_literals;
  // The sv literal keeps the zero byte, which would end a plain C string. Three bytes plus these
  // first thirteen fill row 2; the last two open offset 0x10.
  Feed("\r\nhello world\x00\xff"sv);
  EXPECT_EQ(Row(2), "00000000  1b 5b 41 0d 0a 68 65 6c  6c 6f 20 77 6f 72 6c 64  .[A..hello world");
  EXPECT_EQ(Row(3), "00000010  00 ff" + std::string(45, ' ') + "..");
  EXPECT_EQ(screen_.CellAt(11, 2).attr, HexEmulation::kAttr);
  EXPECT_EQ(screen_.WhereX(), HexEmulation::HexColumnOf(2)) << "the cursor waits where the next byte goes";
  EXPECT_TRUE(scrolled_.empty());
}

TEST_F(HexEmulationTest, ARowSplitAcrossBlocksIsOneRow) {
  const std::string bytes = "0123456789abcdefXY";
  for (char c : bytes) Feed(std::string(1, c));
  EXPECT_EQ(Row(2), "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef");
  EXPECT_EQ(Row(3), "00000010  58 59" + std::string(45, ' ') + "XY");
}

TEST_F(HexEmulationTest, ResetStartsARowOfItsOwnAtOffsetZero) {
  screen_.WriteText("text before");
  Feed("AB");
  EXPECT_EQ(Row(2), "text before") << "a byte never lands on someone else's row";
  EXPECT_EQ(Row(3).substr(0, 14), "00000000  41 4");
  hex_.Reset();
  Feed("C");
  EXPECT_EQ(Row(4).substr(0, 12), "00000000  43");
}

class ShortWindowHexTest : public HexEmulationTest {
 protected:
  // Rows 2-4 leave room for three dump rows.
  ShortWindowHexTest() : HexEmulationTest(4) {}
};

TEST_F(ShortWindowHexTest, AFullWindowScrollsAndItsTopRowGoesToTheScrollBack) {
  // 65 bytes need five rows, so two scroll off and offset 0x20 becomes the top one.
  Feed(std::string(16 * 4 + 1, 'z'));
  ASSERT_EQ(scrolled_.size(), 2u);
  EXPECT_TRUE(scrolled_[0].starts_with("00000000  7a 7a")) << scrolled_[0];
  EXPECT_TRUE(scrolled_[1].starts_with("00000010  7a")) << scrolled_[1];
  EXPECT_TRUE(Row(2).starts_with("00000020")) << Row(2);
  EXPECT_EQ(Row(4), "00000040  7a" + std::string(48, ' ') + "z");
}

}  // namespace
}  // namespace talvern
