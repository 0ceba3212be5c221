#include "emulation/vt_emulation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"

namespace talvern {
namespace {

// The VT emulation on a screen of its own, in the terminal window (rows
// 2-22), with its replies and the rows it scrolls off collected.
class VtEmulationTest : public ::testing::Test {
 protected:
  VtEmulationTest() {
    screen_.Window(1, 2, 80, 22);
    vt_.ReplyHook = [this](std::string_view bytes) { replies_ += bytes; };
    vt_.ScrollOffHook = [this](const platform::ScreenCell* row, int columns) {
      std::string text;
      for (int i = 0; i < columns; ++i) text.push_back(static_cast<char>(row[i].ch));
      scrolled_.push_back(text);
    };
    vt_.Redraw();
  }
  void Feed(const std::string& bytes) { vt_.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  // Window row `row` (1-21), as the screen bytes.
  std::string Row(int row) const { return screen_.RowBytes(row + 1); }
  std::string RowStart(int row, size_t n) const { return Row(row).substr(0, n); }
  platform::ScreenCell Cell(int column, int row) const { return screen_.CellAt(column, row + 1); }

  platform::TextScreen screen_;
  VtEmulation vt_{screen_};
  std::string replies_;
  std::vector<std::string> scrolled_;
};

TEST_F(VtEmulationTest, AFullLineThenCrLfTakesOneRow) {
  Feed(std::string(80, 'a') + "\r\nb");
  EXPECT_EQ(Row(1), std::string(80, 'a'));
  EXPECT_EQ(RowStart(2, 2), "b ");
  EXPECT_EQ(screen_.WhereY(), 2);
  // The 81st character wraps only when it comes.
  Feed("\x1b[5;1H" + std::string(81, 'c'));
  EXPECT_EQ(Row(5), std::string(80, 'c'));
  EXPECT_EQ(RowStart(6, 2), "c ");
}

TEST_F(VtEmulationTest, ScrollRegionWithIndexAndReverseIndex) {
  for (int row = 1; row <= 21; ++row) Feed("\x1b[" + std::to_string(row) + ";1Hrow" + std::to_string(row));
  Feed("\x1b[5;10r\x1b[10;1H\x1b" "D");  // IND at the region's bottom
  EXPECT_EQ(RowStart(4, 5), "row4 ");
  EXPECT_EQ(RowStart(5, 5), "row6 ");
  EXPECT_EQ(RowStart(9, 5), "row10");
  EXPECT_EQ(RowStart(10, 5), "     ");
  EXPECT_EQ(RowStart(11, 5), "row11");
  Feed("\x1b[5;1H\x1bM\x1bM");  // RI twice at the region's top
  EXPECT_EQ(RowStart(5, 5), "     ");
  EXPECT_EQ(RowStart(6, 5), "     ");
  EXPECT_EQ(RowStart(7, 5), "row6 ");
  EXPECT_EQ(RowStart(11, 5), "row11");
  EXPECT_TRUE(scrolled_.empty());  // a region's rows are no scroll-back
}

TEST_F(VtEmulationTest, TheAlternateScreenGivesBackTheMainScreenAndCursor) {
  Feed("main text\r\nsecond\x1b[2;4H");
  Feed("\x1b[?1049h\x1b[2J\x1b[1;1Hfull-screen program");
  for (int i = 0; i < 30; ++i) Feed("\r\n");
  EXPECT_TRUE(scrolled_.empty());  // the alternate screen has no scroll-back
  Feed("\x1b[?1049l");
  EXPECT_EQ(RowStart(1, 10), "main text ");
  EXPECT_EQ(RowStart(2, 7), "second ");
  EXPECT_EQ(screen_.WhereX(), 4);
  EXPECT_EQ(screen_.WhereY(), 2);
}

TEST_F(VtEmulationTest, DecLineDrawingShowsAsTheCp437BoxCharacters) {
  Feed("\x1b(0lqkx\x1b(B-q");
  EXPECT_EQ(RowStart(1, 6), "\xDA\xC4\xBF\xB3-q");
  // G1 as line drawing, shifted in and out with SO and SI.
  Feed("\r\n\x1b)0a\x0emj\x0fm");
  EXPECT_EQ(RowStart(2, 4), "a\xC0\xD9m");
}

struct Utf8Case {
  const char* name;
  std::vector<std::string> blocks;  // fed one after the other
  std::string shown;
};

class VtUtf8Table : public VtEmulationTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(VtUtf8Table, ShowsTheCp437Glyph) {
  for (const std::string& block : GetParam().blocks) Feed(block);
  EXPECT_EQ(RowStart(1, GetParam().shown.size()), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Text, VtUtf8Table,
    ::testing::Values(Utf8Case{"BoxAndAccents", {"\xE2\x94\x82 caf\xC3\xA9 \xE2\x95\x90"}, "\xB3 caf\x82 \xCD"},
                      Utf8Case{"SplitAcrossReads", {"a\xE2", "\x94", "\x82z"}, "a\xB3z"},
                      Utf8Case{"CloseGlyphs", {"\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x94\x8F\xE2\x95\xAE"}, "\"q\" \xDA\xBF"},
                      Utf8Case{"NoGlyph", {"x\xE2\x82\xACy"}, "x?y"},
                      Utf8Case{"InvalidBytes", {"a\xFF" "b\xC3(c"}, "a?b?(c"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VtEmulationTest, CursorPositionAndDeviceAttributesAreAnsweredOnTheLine) {
  Feed("\x1b[5;10H\x1b[6n");
  EXPECT_EQ(replies_, "\x1b[5;10R");
  replies_.clear();
  Feed("\x1b[c");
  EXPECT_TRUE(replies_.starts_with("\x1b[?")) << replies_;
  EXPECT_TRUE(replies_.ends_with("c")) << replies_;
  EXPECT_EQ(Row(5), std::string(80, ' '));  // nothing of either shows
}

TEST_F(VtEmulationTest, OscAndDcsStringsAreTakenNeverShownNorAnswered) {
  Feed("\x1b]0;window title\x07one \x1b]2;other\x1b\\two \x1bPq#0;2;0;0;0~-\x1b\\three");
  EXPECT_EQ(RowStart(1, 14), "one two three ");
  EXPECT_TRUE(replies_.empty());
}

struct ColourCase {
  const char* name;
  std::string sgr;
  uint8_t attr;
};

class VtColourTable : public VtEmulationTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(VtColourTable, IsTheNearestOfTheSixteen) {
  Feed("\x1b[" + GetParam().sgr + "mX");
  EXPECT_EQ(Cell(1, 1), (platform::ScreenCell{'X', GetParam().attr}));
}

INSTANTIATE_TEST_SUITE_P(
    Renditions, VtColourTable,
    ::testing::Values(ColourCase{"Default", "0", 0x07}, ColourCase{"RedOnBlue", "31;44", 0x14},
                      ColourCase{"BoldRed", "1;31", 0x0C}, ColourCase{"BrightForeground", "93", 0x0E},
                      ColourCase{"Palette196", "38;5;196", 0x04}, ColourCase{"Palette21Background", "48;5;21", 0x17},
                      ColourCase{"PaletteGrey", "38;5;240", 0x08}, ColourCase{"RgbYellow", "38;2;250;250;80", 0x0E},
                      ColourCase{"RgbBackgroundCyan", "48;2;0;160;160", 0x37},
                      ColourCase{"Reverse", "7", 0x70}, ColourCase{"ReverseColours", "7;32;41", 0x24},
                      ColourCase{"Blink", "5", 0x87}, ColourCase{"Underline", "4", 0x0F}),
    [](const auto& info) { return info.param.name; });

TEST_F(VtEmulationTest, RowsScrollingOffTheWholeWindowReachTheHook) {
  Feed("first");
  for (int i = 0; i < 20; ++i) Feed("\r\n");
  EXPECT_TRUE(scrolled_.empty());
  Feed("\r\nsecond-to-top");
  ASSERT_EQ(scrolled_.size(), 1u);
  EXPECT_EQ(scrolled_[0], "first" + std::string(75, ' '));
  EXPECT_EQ(RowStart(21, 13), "second-to-top");
  EXPECT_EQ(Row(1), std::string(80, ' '));
}

TEST_F(VtEmulationTest, InsertDeleteAndEraseCharactersAndLines) {
  Feed("abcdef\x1b[1;3H\x1b[2@XY\x1b[1;1H\x1b[P");
  EXPECT_EQ(RowStart(1, 9), "bXYcdef  ");
  Feed("\x1b[1;2H\x1b[3X");
  EXPECT_EQ(RowStart(1, 9), "b   def  ");
  Feed("\x1b[2;1Hline2\x1b[3;1Hline3\x1b[2;1H\x1b[L");
  EXPECT_EQ(RowStart(3, 5), "line2");
  Feed("\x1b[M\x1b[M");
  EXPECT_EQ(RowStart(2, 5), "line3");
  EXPECT_EQ(RowStart(3, 5), "     ");
  Feed("\x1b[5;1Hab\x1b[3b");  // REP
  EXPECT_EQ(RowStart(5, 6), "abbbb ");
}

struct KeyCase {
  const char* name;
  std::string modes;
  uint8_t scan;
  std::string sent;
};

class VtKeyTable : public VtEmulationTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(VtKeyTable, SendsWhatAnXtermSends) {
  Feed(GetParam().modes);
  EXPECT_EQ(vt_.KeySequence({0, GetParam().scan}), GetParam().sent);
}

namespace scan = platform::scan;
INSTANTIATE_TEST_SUITE_P(
    Keys, VtKeyTable,
    ::testing::Values(KeyCase{"Up", "", scan::Up, "\x1b[A"}, KeyCase{"UpApplication", "\x1b[?1h", scan::Up, "\x1bOA"},
                      KeyCase{"UpBackToNormal", "\x1b[?1h\x1b[?1l", scan::Up, "\x1b[A"},
                      KeyCase{"CtrlLeft", "", scan::CtrlLeft, "\x1b[1;5D"},
                      KeyCase{"CtrlLeftApplication", "\x1b[?1h", scan::CtrlLeft, "\x1b[1;5D"},
                      KeyCase{"AltUp", "", 0x98, "\x1b[1;3A"}, KeyCase{"Delete", "", scan::Del, "\x1b[3~"},
                      KeyCase{"CtrlDelete", "", 0x93, "\x1b[3;5~"}, KeyCase{"F7", "", scan::F7, "\x1b[18~"},
                      KeyCase{"F12", "", scan::F12, "\x1b[24~"}, KeyCase{"ShiftF8", "", scan::ShiftF1 + 7, "\x1b[19;2~"},
                      KeyCase{"CtrlF11", "", 0x89, "\x1b[23;5~"}, KeyCase{"ShiftTab", "", 0x0F, "\x1b[Z"},
                      KeyCase{"AltX", "", scan::AltX, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(VtEmulationTest, ResetBlanksTheScreenAndRedrawShowsIt) {
  Feed("\x1b[31mtext\x1b[?25l");
  EXPECT_FALSE(screen_.CursorVisible());
  vt_.Reset();
  vt_.Redraw();
  EXPECT_EQ(Row(1), std::string(80, ' '));
  EXPECT_TRUE(screen_.CursorVisible());
  Feed("plain");
  EXPECT_EQ(Cell(1, 1), (platform::ScreenCell{'p', 0x07}));
  // Something else drew over the window: Redraw puts the emulation's cells back.
  screen_.FillAt(1, 2, 'z', 80, 0x07);
  vt_.Redraw();
  EXPECT_EQ(RowStart(1, 6), "plain ");
}

}  // namespace
}  // namespace talvern
