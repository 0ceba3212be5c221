/*
 * Drives the message row's messages, errors, line editor and yes/no question with scripted keys
 * and a virtual clock, and checks the result on the cell screen. The row is cleared again before
 * most of these calls return, so the key source and the clock are wrapped to capture it at the
 * moment the code reads a key or sleeps. The fixture installs both wrappers for the length of a
 * test. Keys have to be queued before the call that reads them.
 */
#include "app/message_row.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"
#include "testing/virtual_tick_source.h"

namespace talvern {
namespace {

using platform::ScreenCell;

// Scripted keys that can look at the screen just before a key is taken.
class WatchedKeys final : public platform::KeySource {
 public:
  bool KeyPressed() override { return keys.KeyPressed(); }
  uint8_t ReadKey() override {
    // The count is taken before the key is removed, so the last key reports 1. A hook waiting for
    // 1 sees the screen after all earlier keys have taken effect.
    if (before_read) before_read(keys.Pending());
    return keys.ReadKey();
  }
  platform::ScriptedKeys keys;
  std::function<void(size_t pending)> before_read;
};

// A virtual clock that also records what the message row showed while paused.
class PausingClock final : public platform::TickSource {
 public:
  int32_t Ticks() override { return clock.Ticks(); }
  void IdleUntilWakeOrTick() override { clock.IdleUntilWakeOrTick(); }
  void SignalWake() override { clock.SignalWake(); }
  void SleepMilliseconds(uint32_t ms) override {
    pauses.push_back(ms);
    // Copied before the sleep, because a timed message is gone from the row once its call returns.
    rows_seen.emplace_back(platform::Screen().RowBytes(MessageRow));
    clock.SleepMilliseconds(ms);
  }
  platform::VirtualTickSource clock;
  std::vector<uint32_t> pauses;
  std::vector<std::string> rows_seen;
};

class MessageRowTest : public ::testing::Test {
 protected:
  // The screen and the popup stack are shared by the whole process, so each test starts by
  // clearing what an earlier one left.
  void SetUp() override {
    platform::ResetScreen();
    ResetPopupStack();
  }
  // Entries counts from 1, so Entries[Count] is the top popup. The loop ends because closing it
  // lowers Count.
  void TearDown() override {
    while (PopupStack.Count > 0) ClosePopup(PopupStack.Entries[PopupStack.Count]);
  }
  static platform::TextScreen& screen() { return platform::Screen(); }
  static std::string MessageText() { return std::string(screen().RowBytes(MessageRow)); }
  static bool MessageRowIsClear() {
    for (int col = 1; col <= 80; ++col) {
      // Character and attribute both count: a blank left in the prompt's colour is not clear.
      if (!(screen().CellAt(col, MessageRow) == ScreenCell{' ', MessageAttr})) return false;
    }
    return true;
  }

  // The order of these members matters: each double is built before the scoped object that
  // installs it, and destroyed after it.
  PausingClock clock_;
  platform::ScopedTickSource scoped_clock_{clock_};
  WatchedKeys keys_;
  platform::ScopedKeySource scoped_keys_{keys_};
};

TEST_F(MessageRowTest, MessagesAreCentredTimedAndErrorsBeepAndWait) {
  const auto bells = screen().BellCount();
  EXPECT_EQ(ShowMessage("Download complete", false, false), 0);
  // 17 characters leave 63 blanks, and the odd one goes to the left: 32 before, 31 after.
  EXPECT_EQ(MessageText(), std::string(32, ' ') + "Download complete" + std::string(31, ' '));
  EXPECT_EQ(screen().CellAt(1, MessageRow).attr, MessageAttr);
  EXPECT_TRUE(clock_.pauses.empty());

  FlashMessage("COM2 closed", 1000);
  ASSERT_EQ(clock_.pauses, std::vector<uint32_t>{1000});
  // Read from the clock's record, since the row is already clear here. 11 characters leave 69
  // blanks, 35 and 34.
  EXPECT_EQ(clock_.rows_seen[0], std::string(35, ' ') + "COM2 closed" + std::string(34, ' '));
  EXPECT_TRUE(MessageRowIsClear());
  EXPECT_EQ(screen().BellCount(), bells);

  // Queued first because ShowError waits for a key; an extended key comes back as its scan code.
  keys_.keys.PushExtended(platform::scan::F1);
  EXPECT_EQ(ShowError("Async Error: x"), platform::scan::F1);
  EXPECT_EQ(screen().BellCount(), bells + 1);
  EXPECT_EQ(clock_.pauses.back(), 500u);
  keys_.keys.Push('q');
  EXPECT_EQ(ShowMessage("wait", true, false), 'q');
  EXPECT_EQ(keys_.keys.Pending(), 0u);

  Beep();
  EXPECT_EQ(screen().BellCount(), bells + 2);
  EXPECT_EQ(clock_.pauses.back(), 800u);
}

struct EditCase {
  const char* name;
  std::string initial;
  int maximum;
  std::vector<int> keys;  // bytes; -1 starts an extended key (0, next value)
  bool result;
  std::string text;
  std::string field;  // after the prompt, as shown when the last key is read
};

class InputLineTable : public MessageRowTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(InputLineTable, EditsTheAnswer) {
  const EditCase& c = GetParam();
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    if (c.keys[i] == -1) {
      // The marker uses up the next value too, so a -1 must never be the last entry.
      keys_.keys.PushExtended(static_cast<uint8_t>(c.keys[++i]));
    } else {
      keys_.keys.Push(static_cast<uint8_t>(c.keys[i]));
    }
  }
  std::string shown;
  keys_.before_read = [&](size_t) { shown = MessageText(); };  // the last read wins
  const auto bells = screen().BellCount();
  String255 s(c.initial);
  EXPECT_EQ(InputLine("Name: ", c.maximum, s), c.result);
  EXPECT_EQ(s.str(), c.text);
  // The prompt takes 6 of the 80 columns; the other 74 are the field and its blanks.
  EXPECT_EQ(shown, "Name: " + c.field + std::string(74 - c.field.size(), ' '));
  EXPECT_EQ(screen().BellCount(), bells);  // no beep, not even beyond the maximum
  // Nothing pending means the editor did not stop early, and no underruns means it did not ask for
  // more keys than the case supplies.
  EXPECT_EQ(keys_.keys.Pending(), 0u);
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the case.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> Keys(std::string_view text) {
  std::vector<int> keys;
  // Without the cast, "\xff" would become -1 where char is signed, and be taken for the extended
  // key marker.
  for (char c : text) keys.push_back(static_cast<uint8_t>(c));
  return keys;
}
// Lets a case join an extended key to typed text: {-1, Left} + Keys("X\r") gives -1, Left, 'X',
// 13.
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first key decides what happens to a default. For "ABC", typing X replaces it with "X"; a
// backspace first keeps "AB", and X then makes "ABX"; a control or extended key first changes
// nothing but ends the replacing, so X makes "ABCX". The result is false for a cancel and also for
// Enter on an empty answer, while a cancelled edit still leaves its text in the string.
INSTANTIATE_TEST_SUITE_P(
    Keys, InputLineTable,
    ::testing::Values(EditCase{"EmptyEnter", "", 50, Keys("\r"), false, "", ""},
                      EditCase{"DefaultKept", "ABC", 50, Keys("\r"), true, "ABC", "ABC"},
                      EditCase{"TypingReplacesDefault", "ABC", 50, Keys("X\r"), true, "X", "X"},
                      EditCase{"BackspaceFirstKeepsTheRest", "ABC", 50, Keys("\bX\r"), true, "ABX", "ABX"},
                      EditCase{"DelIsBackspace", "ABC", 50, Keys("\x7f\x7fZ\r"), true, "AZ", "AZ"},
                      EditCase{"BackspaceErasesOnScreen", "ABC", 50, Keys("\b\b\r"), true, "A", "A"},
                      EditCase{"BackspaceOnEmpty", "", 50, Keys("\b\bok\r"), true, "ok", "ok"},
                      EditCase{"MaximumIgnoresTheRest", "", 3, Keys("abcdef\r"), true, "abc", "abc"},
                      EditCase{"ReplaceStillRespectsMaximum", "AB", 2, Keys("xyz\r"), true, "xy", "xy"},
                      EditCase{"EscCancelsKeepingTheText", "", 50, Keys("ab\x1b"), false, "ab", "ab"},
                      EditCase{"CtrlCCancels", "AB", 50, Keys("\x03"), false, "AB", "AB"},
                      EditCase{"ExtendedZeroCancels", "AB", 50, std::vector<int>{-1, 0}, false, "AB", "AB"},
                      EditCase{"ExtendedKeyOnlyEndsReplace", "ABC", 50,
                               std::vector<int>{-1, platform::scan::Left} + Keys("X\r"), true, "ABCX", "ABCX"},
                      EditCase{"ControlKeyOnlyEndsReplace", "ABC", 50, Keys("\x01X\r"), true, "ABCX", "ABCX"},
                      EditCase{"HighBytesAreText", "", 50, Keys("\x81\xe1\xff\r"), true, "\x81\xe1\xff",
                               "\x81\xe1\xff"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageRowTest, InputLineShowsPromptAndFieldAndPutsEverythingBack) {
  PopupRecord* terminal = OpenPopup(1, 2, 80, 22, 0x07, 0x07, false, "Terminal");
  ASSERT_NE(terminal, nullptr);
  screen().WriteText("abc");
  // An attribute unlike the popup's 0x07, so that a missing restore shows up below.
  screen().SetTextAttr(0x1C);
  keys_.keys.PushText("\bQ\r");
  std::string field;
  uint8_t prompt_attr = 0, field_attr = 0;
  keys_.before_read = [&](size_t pending) {
    // Only Enter is left at this point: the backspace has turned "DEF" into "DE" and Q has made it
    // "DEQ".
    if (pending != 1) return;
    field = MessageText();
    prompt_attr = screen().CellAt(1, MessageRow).attr;
    field_attr = screen().CellAt(7, MessageRow).attr;
  };
  String255 s("DEF");
  EXPECT_TRUE(InputLine("Name: ", 50, s));
  EXPECT_EQ(s.str(), "DEQ");
  EXPECT_EQ(field, "Name: DEQ" + std::string(71, ' '));
  EXPECT_EQ(prompt_attr, PromptAttr);
  EXPECT_EQ(field_attr, MessageAttr);

  EXPECT_TRUE(MessageRowIsClear());
  EXPECT_EQ(screen().TextAttr(), 0x1C);
  EXPECT_EQ(screen().CursorColumn(), 4);
  EXPECT_EQ(screen().CursorRow(), 2);
  EXPECT_EQ(screen().WindowTop(), 2);
  EXPECT_EQ(screen().WindowBottom(), 22);
}

// A field longer than the room after its prompt shows its end, the cursor
// after it, and never runs onto the status line below.
TEST_F(MessageRowTest, ALongAnswerScrollsInItsRowAndIsKeptWhole) {
  const std::string prompt = "Enter number to dial: ";
  const std::string typed = "telnet:" + std::string(62, 'h') + ".org:2323";
  ASSERT_GT(prompt.size() + typed.size(), 80u);
  // The two backspaces take off the final "23", so the port ends as 233 and the answer has 77
  // characters.
  keys_.keys.PushText(typed + "\b\b3\r");
  std::string row_before_enter, status_before_enter;
  int cursor = 0;
  keys_.before_read = [&](size_t pending) {
    if (pending != 1) return;
    row_before_enter = MessageText();
    status_before_enter = screen().RowBytes(StatusRow);
    cursor = screen().CursorColumn();
  };
  // A full row of marks, so that a single character spilling over from the row above would show.
  screen().WriteAt(1, StatusRow, std::string(80, 's'), 0x0F);
  String255 s;
  EXPECT_TRUE(InputLine(prompt, 80, s));
  const std::string answer = typed.substr(0, typed.size() - 2) + "3";
  EXPECT_EQ(s.str(), answer);
  // One column stays free for the cursor: 80 - 22 - 1 = 57, so the last 57 of the 77 characters
  // are visible and the cursor stands in column 80.
  const std::size_t room = 80 - prompt.size() - 1;
  EXPECT_EQ(row_before_enter, prompt + answer.substr(answer.size() - room) + " ");
  EXPECT_EQ(cursor, 80);
  EXPECT_EQ(status_before_enter, std::string(80, 's'));
}

TEST_F(MessageRowTest, AskYesNo) {
  // Enter takes the default, in either case of letter. Esc, Ctrl-C and an extended key answer no
  // even when the default is yes.
  const struct {
    char default_answer;
    std::vector<int> keys;
    bool result;
  } cases[] = {
      {'N', {'\r'}, false}, {'N', {'Y'}, true},  {'N', {'y'}, true},      {'N', {'Q'}, false},
      {'N', {27}, false},   {'Y', {'\r'}, true}, {'y', {'\r'}, true},     {'Y', {27}, false},
      {'Y', {'n'}, false},  {'Y', {3}, false},   {'Y', {-1, 0x15}, false}, {'N', {-1, 0x15}, false},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      if (c.keys[i] == -1) {
        keys_.keys.PushExtended(static_cast<uint8_t>(c.keys[++i]));
      } else {
        keys_.keys.Push(static_cast<uint8_t>(c.keys[i]));
      }
    }
    EXPECT_EQ(AskYesNo("Overwrite it? ", c.default_answer), c.result) << c.default_answer << " " << c.keys[0];
    EXPECT_EQ(keys_.keys.Pending(), 0u);
    EXPECT_TRUE(MessageRowIsClear());
  }
  // One key source serves all the cases, so this covers every question asked above.
  EXPECT_EQ(keys_.keys.Underruns(), 0);

  // The question as shown, with the cursor on the default letter.
  std::string shown;
  int cursor_col = 0, cursor_row = 0;
  keys_.before_read = [&](size_t) {
    shown = MessageText();
    cursor_col = screen().CursorColumn();
    cursor_row = screen().CursorRow();
  };
  keys_.keys.Push('\r');
  EXPECT_FALSE(AskYesNo("Do you really want to quit? ", 'n'));
  // The question is 28 characters long, so the bracket is in column 29 and the letter in 30. A
  // lower-case default is shown as a capital.
  EXPECT_EQ(shown.substr(0, 32), "Do you really want to quit? [N] ");
  EXPECT_EQ(cursor_col, 30);
  EXPECT_EQ(cursor_row, MessageRow);
}

}  // namespace
}  // namespace talvern
