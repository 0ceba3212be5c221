/*
 * Drives the VT emulation with raw terminal bytes and checks the screen cells, the cursor, the
 * replies, the rows scrolled off and the key sequences that result. A shared fixture joins a text
 * screen to the emulation; Feed pushes bytes in, Row, RowStart and Cell read the screen back, and
 * two hooks gather what leaves by other ways. Modes, character sets and the cursor carry over from
 * one Feed to the next, so the order of calls inside a test matters. Parameterised suites cover
 * what fits a table: UTF-8, colours, repeats and keys.
 */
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
  // The window leaves screen row 1 outside it, so window row 1 is screen row 2. That offset is the
  // +1 in Row and Cell, while WhereX and WhereY already count within the window.
  VtEmulationTest() {
    screen_.Window(1, 2, 80, 22);
    vt_.ReplyHook = [this](std::string_view bytes) { replies_ += bytes; };
    // The row is copied during the call, characters without their attributes, so the tests compare
    // plain text of the full width, trailing blanks included.
    vt_.ScrollOffHook = [this](const platform::ScreenCell* row, int columns) {
      std::string text;
      for (int i = 0; i < columns; ++i) text.push_back(static_cast<char>(row[i].ch));
      scrolled_.push_back(text);
    };
    vt_.Redraw();
  }
  // The length goes along with the pointer, so the bytes need no terminator and a block may end in
  // the middle of a sequence or character.
  void Feed(const std::string& bytes) { vt_.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  // Window row `row` (1-21), as the screen bytes.
  std::string Row(int row) const { return screen_.RowBytes(row + 1); }
  // Tests usually ask for one cell more than the text, so that a blank after it proves nothing
  // extra was drawn.
  std::string RowStart(int row, size_t n) const { return Row(row).substr(0, n); }
  platform::ScreenCell Cell(int column, int row) const { return screen_.CellAt(column, row + 1); }

  platform::TextScreen screen_;
  // Built on screen_, so it has to be declared after it: members are constructed in order of
  // declaration.
  VtEmulation vt_{screen_};
  // Both hooks append, so a test that checks a second answer has to clear this first.
  std::string replies_;
  std::vector<std::string> scrolled_;
};

// After 80 characters the cursor waits at the margin instead of moving on. CR LF then leads to row
// 2; an early wrap would put the 'b' on row 3 and leave a blank row between.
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
  // Each row is addressed directly, without line feeds, so filling all 21 rows scrolls nothing.
  for (int row = 1; row <= 21; ++row) Feed("\x1b[" + std::to_string(row) + ";1Hrow" + std::to_string(row));
  // With the region at rows 5-10, an index on row 10 moves rows 6-10 up to 5-9 and blanks row 10;
  // rows 4 and 11 lie outside and stay. The literal is split before the D because a hex escape
  // would otherwise swallow it as another digit.
  Feed("\x1b[5;10r\x1b[10;1H\x1b" "D");  // IND at the region's bottom
  EXPECT_EQ(RowStart(4, 5), "row4 ");
  EXPECT_EQ(RowStart(5, 5), "row6 ");
  EXPECT_EQ(RowStart(9, 5), "row10");
  EXPECT_EQ(RowStart(10, 5), "     ");
  EXPECT_EQ(RowStart(11, 5), "row11");
  // Each reverse index on row 5 pushes the region down by one. Two of them blank rows 5 and 6 and
  // bring row6 from row 5 to row 7, while row 11 still holds.
  Feed("\x1b[5;1H\x1bM\x1bM");  // RI twice at the region's top
  EXPECT_EQ(RowStart(5, 5), "     ");
  EXPECT_EQ(RowStart(6, 5), "     ");
  EXPECT_EQ(RowStart(7, 5), "row6 ");
  EXPECT_EQ(RowStart(11, 5), "row11");
  EXPECT_TRUE(scrolled_.empty());  // a region's rows are no scroll-back
}

TEST_F(VtEmulationTest, TheAlternateScreenGivesBackTheMainScreenAndCursor) {
  // The cursor is left at column 4 of row 2, away from the end of the text, so that its return can
  // be told from a mere redraw.
  Feed("main text\r\nsecond\x1b[2;4H");
  Feed("\x1b[?1049h\x1b[2J\x1b[1;1Hfull-screen program");
  // Thirty line feeds overrun the 21 rows, so the alternate screen does scroll here.
  for (int i = 0; i < 30; ++i) Feed("\r\n");
  EXPECT_TRUE(scrolled_.empty());  // the alternate screen has no scroll-back
  Feed("\x1b[?1049l");
  EXPECT_EQ(RowStart(1, 10), "main text ");
  EXPECT_EQ(RowStart(2, 7), "second ");
  EXPECT_EQ(screen_.WhereX(), 4);
  EXPECT_EQ(screen_.WhereY(), 2);
}

TEST_F(VtEmulationTest, DecLineDrawingShowsAsTheCp437BoxCharacters) {
  // ESC ( 0 makes G0 the line-drawing set, where l, q, k and x are corner, bar, corner and
  // upright. ESC ( B brings ASCII back, so the last q is a plain letter.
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
  // Blocks go in by separate calls, so a character cut between them shows only if the decoder
  // keeps its partial bytes from one Feed to the next.
  for (const std::string& block : GetParam().blocks) Feed(block);
  EXPECT_EQ(RowStart(1, GetParam().shown.size()), GetParam().shown);
}

// A character without an equal in CP437 falls to a similar one, as curly quotes do to a straight
// quote and heavy or rounded corners to thin ones, or else to '?'. In the last case 0xFF gives one
// '?', and 0xC3 without its second byte gives another, while the '(' that cut it short is still
// shown.
INSTANTIATE_TEST_SUITE_P(
    Text, VtUtf8Table,
    ::testing::Values(Utf8Case{"BoxAndAccents", {"\xE2\x94\x82 caf\xC3\xA9 \xE2\x95\x90"}, "\xB3 caf\x82 \xCD"},
                      Utf8Case{"SplitAcrossReads", {"a\xE2", "\x94", "\x82z"}, "a\xB3z"},
                      Utf8Case{"CloseGlyphs", {"\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x94\x8F\xE2\x95\xAE"}, "\"q\" \xDA\xBF"},
                      Utf8Case{"NoGlyph", {"x\xE2\x82\xACy"}, "x?y"},
                      Utf8Case{"InvalidBytes", {"a\xFF" "b\xC3(c"}, "a?b?(c"}),
    [](const auto& info) { return info.param.name; });

// The position report counts from 1 within the window: row 5, column 10 comes back as 5;10. For
// the device attributes only the frame of the answer is checked, not the features it lists.
TEST_F(VtEmulationTest, CursorPositionAndDeviceAttributesAreAnsweredOnTheLine) {
  Feed("\x1b[5;10H\x1b[6n");
  EXPECT_EQ(replies_, "\x1b[5;10R");
  replies_.clear();
  Feed("\x1b[c");
  EXPECT_TRUE(replies_.starts_with("\x1b[?")) << replies_;
  EXPECT_TRUE(replies_.ends_with("c")) << replies_;
  EXPECT_EQ(Row(5), std::string(80, ' '));  // nothing of either shows
}

// The first title ends with BEL, the second and the DCS string with ESC \. Text right after each
// terminator must show, so the string may swallow neither too little nor too much.
TEST_F(VtEmulationTest, OscAndDcsStringsAreTakenNeverShownNorAnswered) {
  Feed("\x1b]0;window title\x07one \x1b]2;other\x1b\\two \x1bPq#0;2;0;0;0~-\x1b\\three");
  EXPECT_EQ(RowStart(1, 14), "one two three ");
  EXPECT_TRUE(replies_.empty());
}

// The strings of TERM=xterm's entry that draw nothing: modes, resets,
// margins, the title stack, memory lock, the printer. None of them may show.
TEST_F(VtEmulationTest, TheXtermEntrysOtherStringsNeverShowAsText) {
  const char* kStrings[] = {
      "\x1b[!p\x1b[?3;4l\x1b[4l\x1b>", "\033c", "\x1b[?1049h\x1b[22;0;0t", "\x1b[?1049l\x1b[23;0;0t",
      "\x1bl", "\x1bm", "\x1b[i", "\x1b[4i", "\x1b[5i", "\x1b[?1034h", "\x1b[?1034l", "\x1b[?5h\x1b[?5l",
      "\x1b[?69h\x1b[5;70s", "\x1b[?69l", "\x1b[?12;25h", "\x1b[?12l\x1b[?25h", "\x1b[?1h\x1b=",
      "\x1b[?1l\x1b>", "\x1b(B\x1b[m", "\x1b[2m\x1b[3m\x1b[23m\x1b[24m\x1b[27m", "\x1b[3g", "\x1bH",
      "\x1b[?1000h\x1b[?1006h\x1b[?1000l", "\x1b[?2004h\x1b[?2004l", "\x1b[?7l\x1b[?7h", "\x1b[4h\x1b[4l",
  };
  // All strings go to one emulation without a reset between calls, so a mode left on by one is in
  // force for those after it.
  for (const char* s : kStrings) Feed(s);
  for (int row = 1; row <= 21; ++row) EXPECT_EQ(Row(row), std::string(80, ' ')) << "row " << row;
  EXPECT_TRUE(replies_.empty());
}

// The attribute byte holds the foreground in its low four bits, the background in the next three
// and blink in the top bit.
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

// SGR and the attribute byte number the colours differently: 31;44 is red 4 on blue 1, so 0x14.
// Bold adds 8 to the foreground, giving 0x0C for red. Backgrounds have three bits, so palette
// colour 21 becomes plain blue. Reverse swaps the two halves: green on red would be 0x42 and turns
// into 0x24. Underline has no bit of its own and shows as bright white.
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

// From row 1, twenty line feeds reach row 21 without scrolling; the twenty-first pushes the top
// row out, and the hook gets it at full width.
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
  // Two blanks inserted at column 3 make "ab  cdef", XY fills them, and deleting column 1 leaves
  // "bXYcdef". Erasing three from column 2 then blanks X, Y and c without moving "def".
  Feed("abcdef\x1b[1;3H\x1b[2@XY\x1b[1;1H\x1b[P");
  EXPECT_EQ(RowStart(1, 9), "bXYcdef  ");
  Feed("\x1b[1;2H\x1b[3X");
  EXPECT_EQ(RowStart(1, 9), "b   def  ");
  // Inserting at row 2 pushes line2 to row 3 and line3 to row 4. Of the two deletes that follow,
  // the first removes the blank row and the second line2, so line3 ends on row 2.
  Feed("\x1b[2;1Hline2\x1b[3;1Hline3\x1b[2;1H\x1b[L");
  EXPECT_EQ(RowStart(3, 5), "line2");
  Feed("\x1b[M\x1b[M");
  EXPECT_EQ(RowStart(2, 5), "line3");
  EXPECT_EQ(RowStart(3, 5), "     ");
  Feed("\x1b[5;1Hab\x1b[3b");  // REP
  EXPECT_EQ(RowStart(5, 6), "abbbb ");
}

struct RepeatCase {
  const char* name;
  std::vector<std::string> blocks;
  std::string shown;  // window row 1
};

class VtRepeatTable : public VtEmulationTest, public ::testing::WithParamInterface<RepeatCase> {};

// A REP with nothing (or nothing of width) to repeat once hung the terminal.
TEST_P(VtRepeatTable, RepeatsThePrecedingCharacterAndNeverHangs) {
  for (const std::string& block : GetParam().blocks) Feed(block);
  EXPECT_EQ(RowStart(1, GetParam().shown.size()), GetParam().shown);
}

// A count of zero or none repeats once. The repeated unit is the whole character shown, so a
// three-byte bar comes back as a bar. From column 79 one 'w' and three repeats fill columns 79 and
// 80, and the rest leaves row 1. The case with too many parameters ends in a full reset, which
// clears the ';' printed after the sequence.
INSTANTIATE_TEST_SUITE_P(
    Rep, VtRepeatTable,
    ::testing::Values(RepeatCase{"Plain", {"ab\x1b[3b"}, "abbbb "}, RepeatCase{"Omitted", {"x\x1b[b"}, "xx "},
                      RepeatCase{"Zero", {"x\x1b[0b"}, "xx "},
                      RepeatCase{"SplitAcrossBlocks", {"y\x1b", "[", "2", "bz"}, "yyyz "},
                      RepeatCase{"Utf8Character", {"\xe2\x94\x80\x1b[2b"}, "\xC4\xC4\xC4 "},
                      RepeatCase{"LineDrawing", {"\x1b(0q\x1b[2b\x1b(B"}, "\xC4\xC4\xC4 "},
                      RepeatCase{"WrapsAtTheMargin", {"\x1b[1;79Hw\x1b[3b"}, std::string(78, ' ') + "ww"},
                      RepeatCase{"NothingBefore", {"\x1b[b", "ok"}, "ok "},
                      RepeatCase{"AfterAString", {"\x1b]B\x1b[b", "ok"}, "ok "},
                      RepeatCase{"AfterAnIntermediate", {"\x1b'[b\x1b [b\x1b(\x1b[b", "ok"}, "ok "},
                      RepeatCase{"HighBytesInsideTheEscape", {"\x1b]B\x1b\xe5\x7f[b\xe2\x80\x8b\x1b[5b", "ok"}, "ok"},
                      RepeatCase{"ZeroWidthBefore", {"\xe2\x80\x8b\x1b[5b", "ok"}, "ok"},
                      RepeatCase{"CombiningMarkFirst", {"\r\n\xcc\x81\x1b[9b\x1b[1;1Hok"}, "ok "},
                      RepeatCase{"HugeCount", {"h\x1b[99999999b"}, std::string(80, 'h')},
                      RepeatCase{"OtherSequencesPass", {"\x1b[31mr\x1b[0m\x1b]0;t\x1b\\s"}, "rs "},
                      // Sixteen parameters are the most libvterm can hold.
                      RepeatCase{"SixteenParameters", {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;31mx\x1b[m"}, "x "},
                      RepeatCase{"TooManyParametersDropped",
                                 {"\x1b[" + std::string(40, ';') + "A\x1b[1;33A;", "\x1b" "c", "ok"}, "ok "}),
    [](const auto& info) { return info.param.name; });

struct KeyCase {
  const char* name;
  std::string modes;
  uint8_t scan;
  std::string sent;
};

class VtKeyTable : public VtEmulationTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(VtKeyTable, SendsWhatAnXtermSends) {
  Feed(GetParam().modes);
  // The key has character 0 and a scan code, the form of keys that type no character.
  EXPECT_EQ(vt_.KeySequence({0, GetParam().scan}), GetParam().sent);
}

namespace scan = platform::scan;
// Application mode changes the plain arrows from ESC [ to ESC O, but an arrow with a modifier
// keeps the ESC [ form. The modifier number is 2 for Shift, 3 for Alt and 5 for Ctrl. Alt-X yields
// an empty string: it has no sequence here.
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

// Parameters beyond libvterm's sixteen once overwrote its state: a key
// encoded afterwards crashed.
TEST_F(VtEmulationTest, ASequenceOfTooManyParametersLeavesTheKeysWorking) {
  // The input ends in a lone ESC, so the keys are encoded while the parser is still inside an
  // unfinished escape.
  Feed("\x1b[" + std::string(40, ';') + "A;;;;;;5\x1b[1;33A;\x1b");
  EXPECT_EQ(vt_.KeySequence({0, 0x0F}), "\x1b[Z");
  EXPECT_EQ(vt_.KeySequence({0, platform::scan::F7}), "\x1b[18~");
}

// True asks for the opening bracket and false for the closing one. Both are empty while the mode
// is off, and Reset turns it off just as the far side's own sequence does.
TEST_F(VtEmulationTest, PastesAreBracketedOnlyWhileTheFarSideAsks) {
  EXPECT_EQ(vt_.PasteBracket(true), "");
  Feed("\x1b[?2004h");
  EXPECT_EQ(vt_.PasteBracket(true), "\x1b[200~");
  EXPECT_EQ(vt_.PasteBracket(false), "\x1b[201~");
  Feed("\x1b[?2004l");
  EXPECT_EQ(vt_.PasteBracket(false), "");
  Feed("\x1b[?2004h");
  vt_.Reset();
  EXPECT_EQ(vt_.PasteBracket(true), "");
}

// Red and the hidden cursor are set first to show that Reset drops renditions and modes along with
// the text: "plain" comes out in 0x07.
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
