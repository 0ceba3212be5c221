#include "app/line_commands.h"

#include <gtest/gtest.h>

#include "app/command_keys.h"
#include "app/terminal_loop.h"
#include "app_fixture.h"

namespace talvern::apptest {
namespace {

class LineCommandsTest : public AppTest {
 protected:
  void SetUp() override {
    OpenDefaults();
    ClosePopup(app_->TerminalWindow);
    PopupStack.Entries[0] = nullptr;
    Port().answer_ok = false;
  }
  // Runs the loop over `scans`, then quits; what went out on the line.
  std::string RunKeys(std::initializer_list<uint8_t> scans) {
    for (uint8_t scan : scans) {
      Extended(scan);
      keys_.keys.PushIdlePolls(5);
    }
    Extended(scan_code::kAltX);
    Type("y");
    TerminalLoop();
    return Port().TakeOutput();
  }
  void LineWithout(bool dtr, bool brk) {
    app_->LineStateOf = [dtr, brk](uint8_t) { LineState line;
      line.has_dtr = dtr;
      line.has_break = brk;
      return line; };
  }
  bool Dtr() {
    bool dtr = false;
    bool rts = false;
    Port().QueryControlLines(dtr, rts);
    return dtr;
  }
  std::string Status() { return Row(StatusRow); }
};

TEST_F(LineCommandsTest, AltBHoldsBreakForAQuarterSecondAndSaysSo) {
  EXPECT_EQ(RunKeys({scan_code::kAltB}), "");  // not sent as a character
  const auto& changes = Port().break_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].on);
  EXPECT_FALSE(changes[1].on);
  // 250 ms is 4.55 ticks.
  EXPECT_GE(changes[1].tick - changes[0].tick, 4);
  EXPECT_LE(changes[1].tick - changes[0].tick, 5);
  EXPECT_TRUE(keys_.EverShown("BREAK sent"));
}

TEST_F(LineCommandsTest, AltTDropsAndRaisesDtrAndTheStatusLineFollows) {
  ASSERT_TRUE(Dtr());
  Extended(scan_code::kAltT);
  keys_.keys.PushIdlePolls(5);
  Extended(scan_code::kAltT);
  EXPECT_EQ(RunKeys({}), "");
  EXPECT_TRUE(Dtr());
  // The screens before the second Alt-T and before Alt-X.
  bool saw_off = false;
  for (const auto& screen : keys_.screens) {
    // The recorded screen is indexed from 0, while StatusRow counts from 1.
    if (screen.at(StatusRow - 1u).find("DTR is Off") != std::string::npos) saw_off = true;
  }
  EXPECT_TRUE(saw_off);
  EXPECT_NE(Status().find("DTR is On "), std::string::npos);
}

TEST_F(LineCommandsTest, LinesWithoutTheSignalSaySoAndLeaveThePortAlone) {
  LineWithout(false, false);
  EXPECT_EQ(RunKeys({scan_code::kAltB, scan_code::kAltT}), "");
  EXPECT_TRUE(Port().break_changes().empty());
  EXPECT_EQ(Port().breaks_sent(), 0);
  EXPECT_TRUE(Dtr());
  EXPECT_TRUE(keys_.EverShown("This line has no BREAK"));
  EXPECT_TRUE(keys_.EverShown("This line has no DTR"));
}

TEST_F(LineCommandsTest, StatusLineShowsAGoneDeviceAndItsReturnWithoutAKey) {
  bool gone = true;
  uint32_t changes = 0;
  app_->LineStateOf = [&](uint8_t) { LineState line;
    line.gone = gone;
    return line; };
  app_->LineStateChanges = [&] { return changes; };
  // The device comes back while the loop idles after the first key.
  Port().OnWrite([&](uint8_t c) {
    if (c == 'a') {
      gone = false;
      ++changes;
    }
  });
  keys_.keys.PushIdlePolls(3);
  Type("a");
  keys_.keys.PushIdlePolls(3);
  Extended(scan_code::kAltX);
  Type("y");
  TerminalLoop();
  EXPECT_EQ(keys_.Shown(0, StatusRow).substr(0, 27), "COM1 is GONE at 2400 N 8 1 ");
  EXPECT_EQ(keys_.Shown(1, StatusRow).substr(0, 25), "COM1 opened at 2400 N 8 1");
}

// The far end may close at any moment, also just after the loop drew the
// status line for the first time: that change is shown all the same.
TEST_F(LineCommandsTest, AFarEndThatEndsJustAfterTheFirstStatusLineIsShownClosed) {
  std::string ended;
  uint32_t changes = 0;
  app_->LineStateOf = [&](uint8_t) {
    LineState line;
    line.ended = ended;
    if (ended.empty()) {
      ended = "connection closed";  // the far end closes as this is drawn
      ++changes;
    }
    return line;
  };
  app_->LineStateChanges = [&] { return changes; };
  keys_.keys.PushIdlePolls(3);
  Extended(scan_code::kAltX);
  Type("y");
  TerminalLoop();
  EXPECT_EQ(Status().substr(0, 30), "COM1 closed: connection closed");
}

}  // namespace
}  // namespace talvern::apptest
