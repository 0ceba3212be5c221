/*
 * Feeds byte strings to an AnsiEmulator that draws on a test::CellWindow and compares what is left
 * there with expected values. One table drives the checks of cursor, attribute, bells, parser
 * state and chosen rows, and a second one collects what the emulator sends back through ReplyHook.
 * Separate tests cover what single expectations can't show: the attribute of individual cells, the
 * parser state between bytes, replaced hooks, and what survives AnsiReset. The expected rows
 * assume a window of 80 columns and 21 rows, with columns and rows counted from 1.
 */
#include "emulation/ansi_emulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cell_window.h"

namespace talvern {
namespace {

// X and B spell out runs of a row: X(4) + B(76) is a full 80-cell row whose first four cells
// survived an erase from column 5.
std::string X(int n) { return std::string(n, 'x'); }
std::string B(int n) { return std::string(n, ' '); }

// Only a prefix is compared, so a short text leaves the rest of the row unchecked. The trailing
// blank in a text such as "a bc " is deliberate: it also requires the cell after the last letter
// to be empty.
struct RowCheck {
  int row;
  std::string text;  // compared with the row's first text.size() cells
};

// The table fills these fields by position, so their order must match the entries. An entry with
// empty rows checks no cells, only cursor, attribute, bells and state.
struct Case {
  // Becomes the last part of the GoogleTest name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::string input;
  bool filled;  // window full of 'x' before the input, else blank
  // Column first, then row, the reverse of the order in the sequences: ESC[5;10H ends at want_x
  // 10, want_y 5.
  int start_x, start_y;
  // PC text attribute: the low four bits are the foreground with 8 as bright, the next three the
  // background, and 0x80 is blink. 0x1C is therefore bright red (8 + 4) on blue (1).
  uint8_t start_attr;
  int want_x, want_y;
  uint8_t want_attr;
  std::vector<RowCheck> rows;
  // Last and defaulted, so that only the entries that ring the bell need to give it.
  int want_bells = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A std::string rather than a literal, so that E + "[2J" concatenates.
const std::string E = "\x1b";

// Renditions go by what the emulator remembers, not only by the attribute on the window. Bold set
// by ESC[1m outlives a later colour (1;38;5;2 gives 0x0A), while a bright bit merely present at
// the start is dropped (0x9F with 32 gives 0x92). Under reverse the colours trade places: 0x07
// becomes 0x70, and 34 then lands in the background as 0x10. An extended colour uses up its own
// parameters and the rest still count: in 38;5;1;44 the first three give red, 44 gives blue,
// together 0x14.
const std::vector<Case>& Cases() {
  // Out-of-range moves differ by sequence. From row 4, 17 down reaches row 21 but 99 down is
  // dropped whole, while up, back, G, d, E and F stop at the edge. Tab stops are columns 1, 9, 17
  // and so on, so two tabs from 9 end at 25. A rejected sequence is shown without its ESC, from at
  // most ten held characters: with six parameters the fifth semicolon ends it, "[1;2;3;4;5"
  // appears without that semicolon, and "6m" follows as plain text, which leaves the cursor in
  // column 13.
  static const std::vector<Case> cases = {
      // Erasing, on a window full of x with the cursor at column 5, row 3.
      {"ClearScreen", E + "[2J", true, 5, 3, 0x07, 1, 1, 0x07, {{1, B(80)}, {3, B(80)}, {21, B(80)}}},
      {"EraseToEnd", E + "[J", true, 5, 3, 0x07, 5, 3, 0x07,
       {{2, X(80)}, {3, X(4) + B(76)}, {4, B(80)}, {21, B(80)}}},
      {"EraseToEndZero", E + "[0J", true, 5, 3, 0x07, 5, 3, 0x07, {{3, X(4) + B(76)}, {21, B(80)}}},
      {"EraseToEndOnLastRowKeepsTheLeft", E + "[J", true, 5, 21, 0x07, 5, 21, 0x07,
       {{20, X(80)}, {21, X(4) + B(76)}}},
      {"EraseFromTopIncludesCursorCell", E + "[1J", true, 5, 3, 0x07, 5, 3, 0x07,
       {{1, B(80)}, {2, B(80)}, {3, B(5) + X(75)}, {4, X(80)}}},
      {"EraseFromTopAtLastColumn", E + "[1J", true, 80, 2, 0x07, 80, 2, 0x07, {{1, B(80)}, {2, B(80)}, {3, X(80)}}},
      {"EraseDisplayOtherValue", E + "[3J", true, 5, 3, 0x07, 5, 3, 0x07, {{1, X(80)}, {3, X(80)}}},
      {"EraseLineToEnd", E + "[K", true, 5, 3, 0x07, 5, 3, 0x07, {{2, X(80)}, {3, X(4) + B(76)}, {4, X(80)}}},
      {"EraseLineToCursor", E + "[1K", true, 5, 3, 0x07, 5, 3, 0x07, {{3, B(5) + X(75)}, {4, X(80)}}},
      {"EraseWholeLine", E + "[2K", true, 5, 3, 0x07, 5, 3, 0x07, {{2, X(80)}, {3, B(80)}, {4, X(80)}}},
      {"EraseUsesTheAttribute", E + "[44m" + E + "[2J", true, 5, 3, 0x07, 1, 1, 0x17, {{1, B(80)}}},

      // Rendition.
      {"ResetEmpty", E + "[m", false, 1, 1, 0x1C, 1, 1, 0x07, {}},
      {"ResetZero", E + "[0m", false, 1, 1, 0x1C, 1, 1, 0x07, {}},
      {"BoldRedOnBlue", E + "[1;31;44m", false, 1, 1, 0x07, 1, 1, 0x1C, {}},
      {"Reverse", E + "[7m", false, 1, 1, 0x07, 1, 1, 0x70, {}},
      {"ColourUnderReverse", E + "[7m" + E + "[34m", false, 1, 1, 0x07, 1, 1, 0x10, {}},
      {"ReverseOff", E + "[7m" + E + "[27m", false, 1, 1, 0x07, 1, 1, 0x07, {}},
      {"Blink", E + "[5m", false, 1, 1, 0x07, 1, 1, 0x87, {}},
      {"ForegroundKeepsBlinkClearsBright", E + "[32m", false, 1, 1, 0x9F, 1, 1, 0x92, {}},
      {"BackgroundKeepsBrightClearsBlink", E + "[46m", false, 1, 1, 0x9F, 1, 1, 0x3F, {}},
      {"Hidden", E + "[8m", false, 1, 1, 0x07, 1, 1, 0x00, {}},
      {"UnknownRenditionIgnored", E + "[12345m", false, 1, 1, 0x1E, 1, 1, 0x1E, {}},
      {"TrailingEmptyParameterResets", E + "[31;m", false, 1, 1, 0x07, 1, 1, 0x07, {}},
      // 256-colour and direct-colour forms: the nearest of the PC colours.
      {"Palette256OrangeIsBrownNotBlink", E + "[38;5;208m", false, 1, 1, 0x07, 1, 1, 0x06, {}},
      {"Palette256BrightRed", E + "[38;5;9m", false, 1, 1, 0x07, 1, 1, 0x0C, {}},
      {"Palette256Grey", E + "[38;5;240m", false, 1, 1, 0x07, 1, 1, 0x08, {}},
      {"Palette256BlueBackground", E + "[48;5;21m", false, 1, 1, 0x07, 1, 1, 0x17, {}},
      {"DirectWhite", E + "[38;2;250;250;250m", false, 1, 1, 0x07, 1, 1, 0x0F, {}},
      {"DirectBackgroundNeverBlinks", E + "[48;2;255;255;255m", false, 1, 1, 0x07, 1, 1, 0x77, {}},
      {"ExtendedThenPlainParameters", E + "[38;5;1;44m", false, 1, 1, 0x07, 1, 1, 0x14, {}},
      {"BoldBeforeExtended", E + "[1;38;5;2m", false, 1, 1, 0x07, 1, 1, 0x0A, {}},
      {"ExtendedUnderReverse", E + "[7m" + E + "[38;5;4m", false, 1, 1, 0x07, 1, 1, 0x10, {}},
      {"ExtendedOutOfRangeIgnored", E + "[38;5;300m", false, 1, 1, 0x1E, 1, 1, 0x1E, {}},
      {"ExtendedMissingColourIgnored", E + "[38;5m", false, 1, 1, 0x1E, 1, 1, 0x1E, {}},
      {"ExtendedAloneIgnored", E + "[48m", false, 1, 1, 0x1E, 1, 1, 0x1E, {}},
      {"ExtendedUnknownFormSkipsOnlyItsSelector", E + "[38;3;31m", false, 1, 1, 0x1E, 1, 1, 0x14, {}},
      {"DefaultForegroundKeepsBackgroundAndBlink", E + "[39m", false, 1, 1, 0x9C, 1, 1, 0x97, {}},
      {"DefaultBackgroundClearsBlink", E + "[49m", false, 1, 1, 0x9C, 1, 1, 0x0C, {}},
      {"DefaultsUnderBold", E + "[1;31;44m" + E + "[39;49m", false, 1, 1, 0x07, 1, 1, 0x0F, {}},
      {"TextTakesTheAttribute", E + "[1;31;44mA", false, 1, 1, 0x07, 2, 1, 0x1C, {{1, "A "}}},

      // Cursor movement.
      {"Position", E + "[5;10H", false, 3, 3, 0x07, 10, 5, 0x07, {}},
      {"PositionF", E + "[5;10f", false, 3, 3, 0x07, 10, 5, 0x07, {}},
      {"Home", E + "[H", false, 3, 3, 0x07, 1, 1, 0x07, {}},
      {"HomeZeros", E + "[0;0H", false, 3, 3, 0x07, 1, 1, 0x07, {}},
      {"ColumnOnly", E + "[;7H", false, 3, 3, 0x07, 7, 1, 0x07, {}},
      {"PositionBelowWindowIgnored", E + "[22;1H", false, 3, 3, 0x07, 3, 3, 0x07, {}},
      {"PositionBeyondRightIgnored", E + "[1;81H", false, 3, 3, 0x07, 3, 3, 0x07, {}},
      {"DownBeyondBottomIgnored", E + "[99B", false, 3, 4, 0x07, 3, 4, 0x07, {}},
      {"DownToBottom", E + "[17B", false, 3, 4, 0x07, 3, 21, 0x07, {}},
      {"DownDefaultOne", E + "[B", false, 3, 4, 0x07, 3, 5, 0x07, {}},
      {"UpStopsAtTop", E + "[9A", false, 3, 4, 0x07, 3, 1, 0x07, {}},
      {"ForwardBeyondRightIgnored", E + "[81C", false, 1, 2, 0x07, 1, 2, 0x07, {}},
      {"ForwardToLastColumn", E + "[79C", false, 1, 2, 0x07, 80, 2, 0x07, {}},
      {"BackStopsAtLeft", E + "[99D", false, 40, 2, 0x07, 1, 2, 0x07, {}},
      {"WrappedCountIgnored", E + "[99999C", false, 40, 2, 0x07, 40, 2, 0x07, {}},
      {"SaveRestore", E + "[s" + E + "[10;20H" + E + "[u", false, 7, 6, 0x07, 7, 6, 0x07, {}},
      {"RestoreBeforeSave", E + "[u", false, 7, 6, 0x07, 1, 1, 0x07, {}},

      // What TERM=ansi and BBS software use besides: insert and delete
      // characters (ICH, DCH) and lines (IL, DL), erase characters (ECH).
      {"InsertCharacters", "abcdef" + E + "[1;3H" + E + "[2@", false, 1, 1, 0x07, 3, 1, 0x07, {{1, "ab  cdef "}}},
      {"InsertOneOmitted", "abc" + E + "[1;2H" + E + "[@", false, 1, 1, 0x07, 2, 1, 0x07, {{1, "a bc "}}},
      {"InsertOneForZero", "abc" + E + "[1;2H" + E + "[0@", false, 1, 1, 0x07, 2, 1, 0x07, {{1, "a bc "}}},
      {"InsertAtLastColumn", E + "[5@", true, 80, 2, 0x07, 80, 2, 0x07, {{1, X(80)}, {2, X(79) + B(1)}, {3, X(80)}}},
      {"InsertPastTheEdge", E + "[99@", true, 78, 2, 0x07, 78, 2, 0x07, {{2, X(77) + B(3)}}},
      {"InsertTakesTheAttribute", E + "[44m" + E + "[@", true, 1, 1, 0x07, 1, 1, 0x17, {{1, B(1) + X(79)}}},
      {"DeleteCharacters", "abcdef" + E + "[1;2H" + E + "[2P", false, 1, 1, 0x07, 2, 1, 0x07, {{1, "adef  "}}},
      {"DeleteOneOmitted", "abc" + E + "[1;1H" + E + "[P", false, 1, 1, 0x07, 1, 1, 0x07, {{1, "bc  "}}},
      {"DeletePastTheEdge", E + "[9P", true, 79, 2, 0x07, 79, 2, 0x07, {{2, X(78) + B(2)}, {3, X(80)}}},
      {"InsertLine", E + "[L", true, 5, 20, 0x07, 1, 20, 0x07, {{19, X(80)}, {20, B(80)}, {21, X(80)}}},
      {"InsertLinesPastTheBottom", E + "[5L", true, 5, 20, 0x07, 1, 20, 0x07, {{19, X(80)}, {20, B(80)}, {21, B(80)}}},
      {"InsertLinesShiftDown", "r1\r\nr2" + E + "[1;1H" + E + "[2L", false, 1, 1, 0x07, 1, 1, 0x07,
       {{1, B(3)}, {2, B(3)}, {3, "r1 "}, {4, "r2 "}}},
      {"DeleteLines", "r1\r\nr2\r\nr3" + E + "[1;3H" + E + "[M", false, 1, 1, 0x07, 1, 1, 0x07,
       {{1, "r2 "}, {2, "r3 "}, {3, B(3)}}},
      {"DeleteLinesAtTheBottom", E + "[9M", true, 5, 21, 0x07, 1, 21, 0x07, {{20, X(80)}, {21, B(80)}}},
      {"EraseCharacters", "abcdef" + E + "[1;2H" + E + "[3X", false, 1, 1, 0x07, 2, 1, 0x07, {{1, "a   ef "}}},
      {"EraseOneOmitted", "abc" + E + "[1;1H" + E + "[X", false, 1, 1, 0x07, 1, 1, 0x07, {{1, " bc "}}},
      {"ErasePastTheEdgeStaysOnTheRow", E + "[9X", true, 78, 21, 0x07, 78, 21, 0x07, {{20, X(80)}, {21, X(77) + B(3)}}},
      // Column and row addressing (CHA, VPA), next and previous line (CNL,
      // CPL), back-tab (CBT): clamped at the window's edges.
      {"ColumnAbsolute", E + "[10G", false, 3, 3, 0x07, 10, 3, 0x07, {}},
      {"ColumnOmitted", E + "[G", false, 30, 3, 0x07, 1, 3, 0x07, {}},
      {"ColumnZero", E + "[0G", false, 30, 3, 0x07, 1, 3, 0x07, {}},
      {"ColumnPastTheEdge", E + "[200G", false, 3, 3, 0x07, 80, 3, 0x07, {}},
      {"RowAbsolute", E + "[5d", false, 7, 3, 0x07, 7, 5, 0x07, {}},
      {"RowPastTheBottom", E + "[99d", false, 7, 3, 0x07, 7, 21, 0x07, {}},
      {"NextLine", E + "[2E", false, 5, 3, 0x07, 1, 5, 0x07, {}},
      {"NextLinePastTheBottom", E + "[99E", false, 5, 3, 0x07, 1, 21, 0x07, {}},
      {"PreviousLine", E + "[F", false, 5, 3, 0x07, 1, 2, 0x07, {}},
      {"PreviousLinePastTheTop", E + "[9F", false, 5, 3, 0x07, 1, 1, 0x07, {}},
      {"ForwardTab", E + "[I", false, 3, 1, 0x07, 9, 1, 0x07, {}},
      {"ForwardTabTwice", E + "[2I", false, 9, 1, 0x07, 25, 1, 0x07, {}},
      {"ForwardTabStopsAtTheEdge", E + "[99I", false, 3, 1, 0x07, 80, 1, 0x07, {}},
      {"PrinterControlIgnored", E + "[5i" + E + "[4i", false, 3, 1, 0x07, 3, 1, 0x07, {{1, B(80)}}},
      {"BackTab", E + "[Z", false, 20, 1, 0x07, 17, 1, 0x07, {}},
      {"BackTabTwice", E + "[2Z", false, 20, 1, 0x07, 9, 1, 0x07, {}},
      {"BackTabFromAStop", E + "[Z", false, 9, 1, 0x07, 1, 1, 0x07, {}},
      {"BackTabAtTheLeft", E + "[3Z", false, 5, 1, 0x07, 1, 1, 0x07, {}},
      // Repeat (REP) the last character; it wraps as text does.
      {"Repeat", "a" + E + "[3b", false, 1, 1, 0x07, 5, 1, 0x07, {{1, "aaaa "}}},
      {"RepeatOmitted", "a" + E + "[b", false, 1, 1, 0x07, 3, 1, 0x07, {{1, "aa "}}},
      {"RepeatWraps", "a" + E + "[2b", false, 79, 1, 0x07, 2, 2, 0x07, {{1, B(78) + "aa"}, {2, "a "}}},
      // Scroll up and down (SU, SD); the cursor stays.
      {"ScrollUp", "top\r\nsecond" + E + "[S", false, 1, 1, 0x07, 7, 2, 0x07, {{1, "second"}, {2, B(6)}}},
      {"ScrollDown", "top\r\nsecond" + E + "[2T", false, 1, 1, 0x07, 7, 2, 0x07,
       {{1, B(6)}, {2, B(6)}, {3, "top   "}, {4, "second"}}},
      {"EmptyRenditionParameterResets", E + "[1;;5m", false, 1, 1, 0x07, 1, 1, 0x87, {}},

      // Sequences shown as text.
      {"EmptyParameterIsOmitted", E + "[5;;2H", false, 3, 3, 0x07, 1, 5, 0x07, {{1, B(80)}}},
      {"PrivateModesDoNothing", E + "[?25l" + E + "[?2004h" + E + "[?1049h" + E + "[>4;1h" + E + "[<1l", false, 3, 2,
       0x07, 3, 2, 0x07, {{1, B(80)}, {2, B(80)}}},
      {"PrivateMarkerWithUnknownFinalShown", E + "[?3Y", false, 1, 1, 0x07, 5, 1, 0x07, {{1, "[?3Y "}}},
      {"ModeIgnored", E + "[25h" + E + "[=7l", false, 1, 1, 0x07, 1, 1, 0x07, {{1, B(80)}}},
      {"NotABracket", E + "Xy", false, 1, 1, 0x07, 3, 1, 0x07, {{1, "Xy "}}},
      {"SixParameters", E + "[1;2;3;4;5;6m", false, 1, 1, 0x07, 13, 1, 0x07, {{1, "[1;2;3;4;56m "}}},
      {"UnknownFinal", E + "[3Y", false, 1, 1, 0x07, 4, 1, 0x07, {{1, "[3Y "}}},
      {"LongSequenceShowsTenCharacters", E + "[123456789012345Q", false, 1, 1, 0x07, 11, 1, 0x07,
       {{1, "[123456789 "}}},

      // Form feed and bell.
      {"FormFeedClears", "ab\x0c", true, 5, 3, 0x07, 1, 1, 0x07, {{3, B(80)}}},
      {"Bell", "\x07", false, 5, 3, 0x07, 5, 3, 0x07, {{3, B(80)}}, 1},
      {"BellAsUnknownFinal", E + "[3\x07", false, 1, 1, 0x07, 3, 1, 0x07, {{1, "[3 "}}, 1},
      {"FormFeedAfterEscIsAGlyph", E + "\x0c", true, 5, 3, 0x07, 6, 3, 0x07, {{3, "xxxx\x0cx"}}},
      {"PlainText", "hi\r\nyo", false, 1, 1, 0x07, 3, 2, 0x07, {{1, "hi "}, {2, "yo "}}},
  };
  return cases;
}

// Carries one Case per test; the window and emulator are built afresh in the test body, so no
// state passes between entries.
class AnsiEmulatorTable : public ::testing::TestWithParam<Case> {};

// The checks are EXPECTs, so one run reports each mismatch of an entry, which helps to tell a
// wrong move from a wrong erase.
TEST_P(AnsiEmulatorTable, ResultingCellsCursorAndAttribute) {
  const Case& c = GetParam();
  test::CellWindow window;
  if (c.filled) window.Fill('x');
  window.SetTextAttr(c.start_attr);
  window.GotoXY(c.start_x, c.start_y);
  // Built after the window is prepared, so the entries also require that construction leaves the
  // cursor and attribute alone: the ignored renditions must still end at the starting 0x1E.
  AnsiEmulator ansi(window);
  for (char ch : c.input) ansi.AnsiFeed(static_cast<uint8_t>(ch));

  EXPECT_EQ(window.WhereX(), c.want_x);
  EXPECT_EQ(window.WhereY(), c.want_y);
  EXPECT_EQ(window.TextAttr(), c.want_attr);
  EXPECT_EQ(window.bells(), c.want_bells);
  // An entry has to end with its sequence finished. Input that stops inside one fails here even
  // when the cells happen to match.
  EXPECT_EQ(ansi.state(), AnsiState::Ground);
  for (const RowCheck& r : c.rows) {
    EXPECT_EQ(window.RowText(r.row).substr(0, r.text.size()), r.text) << "row " << r.row;
  }
}

// Gives names such as Sequences/AnsiEmulatorTable.ResultingCellsCursorAndAttribute/ClearScreen, so
// a single entry can be picked with --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Sequences, AnsiEmulatorTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty reply means that the request must go unanswered.
struct ReplyCase {
  const char* name;
  std::string input;
  std::string reply;
};

class AnsiReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(AnsiReplyTable, AnswersOnTheLineAndShowsNothing) {
  test::CellWindow window;
  AnsiEmulator ansi(window);
  std::string replies;
  // Appending rather than assigning makes a second, unwanted reply show up in the comparison.
  ansi.ReplyHook = [&](std::string_view bytes) { replies += bytes; };
  // Column and row differ so that a report with the two swapped would fail: the answer has to be
  // ESC[5;10R, row first.
  window.GotoXY(10, 5);
  for (char c : GetParam().input) ansi.AnsiFeed(static_cast<uint8_t>(c));
  EXPECT_EQ(replies, GetParam().reply);
  // Row 5 is where the cursor stands, so a request that was rejected and shown as text would
  // appear here. Unanswered requests must be swallowed too.
  EXPECT_EQ(window.RowText(5), B(80));
}

// Some requests differ from an answered one only by a private marker: ESC[6n gets a position,
// ESC[?6n gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Requests, AnsiReplyTable,
    ::testing::Values(ReplyCase{"CursorPosition", E + "[6n", E + "[5;10R"}, ReplyCase{"Status", E + "[5n", E + "[0n"},
                      ReplyCase{"DeviceAttributes", E + "[c", E + "[?1;0c"},
                      ReplyCase{"DeviceAttributesZero", E + "[0c", E + "[?1;0c"},
                      ReplyCase{"SecondaryAttributesNotAnswered", E + "[>c", ""},
                      ReplyCase{"PrivatePositionNotAnswered", E + "[?6n", ""},
                      ReplyCase{"OtherStatusNotAnswered", E + "[3n", ""}),
    [](const auto& info) { return info.param.name; });

// A is written in 0x1C and must keep it when ESC[0m follows, since a rendition affects later
// output only. B and the cells that ESC[K erases from column 3 on take the restored 0x07.
TEST(AnsiEmulator, ErasedAndWrittenCellsTakeTheCurrentAttribute) {
  test::CellWindow window;
  AnsiEmulator ansi(window);
  for (char ch : E + "[1;31;44mA" + E + "[0mB" + E + "[K") ansi.AnsiFeed(static_cast<uint8_t>(ch));
  EXPECT_EQ(window.At(1, 1).attr, 0x1C);
  EXPECT_EQ(window.At(2, 1).attr, 0x07);
  EXPECT_EQ(window.At(3, 1).attr, 0x07);
}

// Feeds one byte at a time to look at the parser between bytes, then counts hook calls.
TEST(AnsiEmulator, StatePersistsAcrossFeedsAndHooksAreReplaceable) {
  test::CellWindow window;
  AnsiEmulator ansi(window);
  int clears = 0;
  int bells = 0;
  ansi.ClearScreenHook = [&] { ++clears; };
  ansi.BellHook = [&] { ++bells; };
  ansi.AnsiFeed(27);
  ansi.AnsiFeed('[');
  EXPECT_EQ(ansi.state(), AnsiState::CsiStart);
  ansi.AnsiFeed('2');
  EXPECT_EQ(ansi.state(), AnsiState::InNumber);
  ansi.AnsiFeed(';');
  EXPECT_EQ(ansi.state(), AnsiState::AfterSeparator);
  // The parameter after the semicolon is empty, yet the 2 still selects a full clear, which is the
  // first of the three counted below. The form feed and the plain ESC[2J are the other two.
  ansi.AnsiFeed('J');
  for (char ch : std::string("\x0c\x07") + E + "[2J") ansi.AnsiFeed(static_cast<uint8_t>(ch));
  EXPECT_EQ(clears, 3);
  EXPECT_EQ(bells, 1);
  // A BellHook takes the place of the window's own bell instead of adding to it.
  EXPECT_EQ(window.bells(), 0);
}

// AnsiReset drops only the sequence in progress. That is narrower than Reset on the Emulation
// interface, which also restores the starting attribute and saved cursor.
TEST(AnsiEmulator, ResetKeepsAttributeFlagsAndSavedCursor) {
  test::CellWindow window;
  AnsiEmulator ansi(window);
  window.GotoXY(9, 4);
  // Leaves three things behind: reverse on (0x07 becomes 0x70), a cursor saved at column 9, row 4,
  // and an unfinished sequence.
  for (char ch : E + "[7m" + E + "[s" + E + "[3") ansi.AnsiFeed(static_cast<uint8_t>(ch));
  ansi.AnsiReset();
  EXPECT_EQ(ansi.state(), AnsiState::Ground);
  EXPECT_TRUE(ansi.reverse());
  EXPECT_EQ(window.TextAttr(), 0x70);
  // Moves away from the saved place, so that ESC[u has to bring the cursor back for the next
  // checks to pass.
  window.GotoXY(1, 1);
  for (char ch : E + "[u") ansi.AnsiFeed(static_cast<uint8_t>(ch));
  EXPECT_EQ(window.WhereX(), 9);
  EXPECT_EQ(window.WhereY(), 4);
  EXPECT_EQ(window.RowText(1).substr(0, 1), " ");  // the abandoned "[3" is not shown
}

}  // namespace
}  // namespace talvern
