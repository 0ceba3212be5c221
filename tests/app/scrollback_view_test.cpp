/*
 * Runs the terminal loop against scripted input and then examines what it left behind. Each test
 * feeds the port and queues its keys first, ending with Quit(), because TerminalLoop() runs on the
 * test's own thread and returns only once it has read the keys that leave it. The screen is
 * recorded at each key read, so later checks search those records for what the view showed along
 * the way, while the ring and the live screen give the final state.
 */
#include "app/scrollback_view.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/command_keys.h"
#include "app/terminal_loop.h"
#include "platform/console/host_terminal.h"
#include "scrollback_fixture.h"
#include "platform/console/keyboard.h"

namespace talvern::apptest {
namespace {

constexpr char kEsc = 27;

std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + "\r\n";
  return text;
}

class ScrollbackViewTest : public ScrollbackLoopTest {
 protected:
  // Polls that yield no key give the loop turns to take in the fed bytes before the next key is
  // read.
  void Drain() { keys_.keys.PushIdlePolls(200); }
  void Key(uint8_t scan) { Extended(scan); }
  void Quit() {
    Drain();
    Extended(scan_code::kAltX);
    Type("y");
  }
  // The view's rows 2..22 before the `n`-th key read, trimmed.
  std::vector<std::string> ViewRows(std::size_t n) {
    std::vector<std::string> rows;
    for (int row = 2; row <= 22; ++row) rows.push_back(Trimmed(keys_.Shown(n, row)));
    return rows;
  }
};

TEST_F(ScrollbackViewTest, EveryLineThatScrolledOffIsReachableInOrderAndTheViewLeavesWithEsc) {
  Port().Feed(Numbered(1, 300));
  Drain();
  Key(scan_code::kAltS);
  Key(platform::scan::Home);
  // Fourteen pages of 20 lead from top row 1 to 281, the last; the two extra presses push against
  // the end.
  for (int i = 0; i < 16; ++i) Key(platform::scan::PgDn);
  Key(platform::scan::Up);
  Type(std::string(1, kEsc));
  Quit();
  TerminalLoop();
  // Screens seen from the Home on (each extended key is two reads).
  std::set<int> seen;
  bool in_order = true;
  bool saw_position = false;
  for (std::size_t n = 0; n < keys_.screens.size(); ++n) {
    // Only screens with the view's own message row count; the terminal's own screens would add
    // numbers that the view had not shown.
    if (keys_.Shown(n, 23).find("Scroll-back") == std::string::npos) continue;
    saw_position |= keys_.Shown(n, 23).find(" 1/301 ") != std::string::npos;
    const std::vector<std::string> rows = ViewRows(n);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].empty()) continue;
      const int number = std::stoi(rows[r]);
      seen.insert(number);
      // Order is checked between neighbouring rows of one screen, since pages overlap; the set
      // joins the pages together.
      if (r > 0 && !rows[r - 1].empty() && std::stoi(rows[r - 1]) + 1 != number) in_order = false;
    }
  }
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 300);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(saw_position) << "the message row says where the view is";
  // 300 lines and the cursor row, less the 21 rows of the window, leave 280.
  EXPECT_EQ(app_->Scrollback.Size(), 280u) << "the window holds the last 20 and the cursor row";
  // Left with Esc: the terminal's own screen again, as it was.
  EXPECT_EQ(&platform::ShownScreen(), &platform::Screen());
  EXPECT_EQ(Trimmed(Row(21)), "300");
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(ScrollbackViewTest, SearchFindsTextForwardAndBackAndSaysWhenItIsNotThere) {
  Port().Feed(Numbered(1, 300));
  Drain();
  Key(scan_code::kAltS);
  Key(platform::scan::Home);
  Type("/17\r");  // forward from the top: 17
  Type("n");      // then 117
  Type("?");      // back from there
  // The literal is split because "\x085" would be read as one hex escape that swallows the 5.
  Type("\x08" "5");
  Type("5\r");  // "55", typed after a Backspace of nothing
  Type("/zzz\r");
  Type("x");
  Type(std::string(1, kEsc));
  Quit();
  TerminalLoop();
  // The top row the last time `message` was shown.
  auto top_after = [&](const std::string& message) {
    std::string top = "(never shown: " + message + ")";
    for (std::size_t n = 0; n < keys_.screens.size(); ++n) {
      if (keys_.Shown(n, 23).find(message) != std::string::npos) top = Trimmed(keys_.Shown(n, 2));
    }
    return top;
  };
  EXPECT_TRUE(keys_.EverShown(" Search forward: 17_"));
  EXPECT_TRUE(keys_.EverShown(" Search back: 55_"));
  EXPECT_TRUE(keys_.EverShown(" Not found: zzz"));
  // Rows 2.. of the screen shown while the next search was typed.
  EXPECT_EQ(top_after(" Search back: _"), "117");
  EXPECT_EQ(top_after(" Search forward: _"), "55");
  // Zero can stand for "not found" because screen 0 is recorded at the first key read, before the
  // view is open.
  std::size_t found_17 = 0;
  for (std::size_t n = 0; n < keys_.screens.size(); ++n) {
    if (Trimmed(keys_.Shown(n, 2)) == "17" && keys_.Shown(n, 23).find("Scroll-back") != std::string::npos) {
      found_17 = n;
    }
  }
  EXPECT_GT(found_17, 0u) << "line 17 was brought to the top";
}

TEST_F(ScrollbackViewTest, AClearFromTheFarEndPutsTheOldScreenIntoTheBuffer) {
  Port().Feed("first\r\n\r\nthird\r\n\x1b[2Jnew screen\x0cnewer");
  Quit();
  TerminalLoop();
  const ScrollbackRing& ring = app_->Scrollback;
  // The clear stores three rows, the blank one between "first" and "third" included but not the
  // empty cursor row below them; the form feed then adds "new screen".
  ASSERT_EQ(ring.Size(), 4u);  // down to the last row that is not blank
  EXPECT_EQ(RingText(0), "first");
  EXPECT_EQ(RingText(1), "");
  EXPECT_EQ(RingText(2), "third");
  EXPECT_EQ(RingText(3), "new screen") << "the ANSI emulation clears on a form feed too";
  EXPECT_EQ(Trimmed(Row(2)), "newer");
}

TEST_F(ScrollbackViewTest, PlainTextAndTheLocalEchoScrollIntoTheBufferToo) {
  app_->AnsiMode = false;
  app_->ShowOutgoing = true;
  Port().answer_ok = false;
  // The 21st line end scrolls "1" out of the 21-row window, and the echoed one then scrolls out
  // "2".
  Port().Feed(Numbered(1, 21));
  Drain();
  Type("\r\n");  // the echo scrolls the window once more
  Quit();
  TerminalLoop();
  const ScrollbackRing& ring = app_->Scrollback;
  ASSERT_EQ(ring.Size(), 2u);
  EXPECT_EQ(RingText(0), "1");
  EXPECT_EQ(RingText(1), "2");
}

TEST_F(ScrollbackViewTest, TheSettingBoundsTheRowsKept) {
  app_->Scrollback.SetCapacity(3);
  Port().Feed(Numbered(1, 40));
  Quit();
  TerminalLoop();
  ASSERT_EQ(app_->Scrollback.Size(), 3u);
  // 40 lines and the cursor row overfill the window by 20, so rows 1 to 20 scrolled off and the
  // newest three are 18 to 20.
  EXPECT_EQ(RingText(app_->Scrollback.First()), "18");
  EXPECT_EQ(RingText(app_->Scrollback.End() - 1), "20");
}

}  // namespace
}  // namespace talvern::apptest
