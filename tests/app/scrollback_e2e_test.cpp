// The scroll-back as a user meets it in an 80x25 terminal: a command's
// output that scrolled by, paged through and searched, and the view opened
// and closed while the far end keeps sending.
#include <regex>
#include <sstream>

#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

// Keys are sent to a program that draws in its own time, so each test waits for a row to show the
// expected text before it reads other rows. Rows 2 to 22 are the 21-row window and row 23 holds
// the message.
class ScrollbackE2eTest : public TalvernE2eTest {
 protected:
  // The position the view's message row shows ("17/301").
  bool WaitForPosition(const std::string& position) {
    // The leading space makes the match exact: "281/301" also ends with "1/301", so without it a
    // wait for the top would succeed at the bottom.
    return tmux_.WaitUntil([&](const std::string&) { return Trimmed(tmux_.Row(23)).ends_with(" " + position); }, 10);
  }
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is an empty
  // string.
  std::string Trimmed(std::string row) { return row.substr(0, row.find_last_not_of(' ') + 1); }
};

TEST_F(ScrollbackE2eTest, ThreeHundredLinesAreAllReachableInOrderAndASearchFindsLineSeventeen) {
  StartTalvern("--com1=exec:seq\\ 300");
  ASSERT_TRUE(tmux_.WaitFor("\n300\n")) << tmux_.Capture();
  tmux_.Keys("M-s");
  // The 300 lines and the cursor row make 301; with 21 of them in the window, the last possible
  // top row is 301 - 21 + 1 = 281.
  ASSERT_TRUE(WaitForPosition("281/301")) << tmux_.Capture();
  tmux_.Keys("Home");
  ASSERT_TRUE(WaitForPosition("1/301")) << tmux_.Capture();
  std::vector<int> seen;
  for (int page = 0;; ++page) {
    // Pages step by 20 in a window of 21, so tops run 1, 21, 41 and reach 281 at page 14.
    const int top = 1 + page * 20;
    if (page > 0) {
      tmux_.Keys("PgDn");
      ASSERT_TRUE(WaitForPosition(std::to_string(std::min(top, 281)) + "/301")) << tmux_.Capture();
    }
    for (int row = 2; row <= 22; ++row) {
      const std::string text = Trimmed(tmux_.Row(row));
      if (text.empty()) continue;
      const int number = std::stoi(text);
      // Neighbouring pages share a row: 21 ends the first page and starts the second. Only a
      // larger number is added, so the repeat is dropped, while a skipped line leaves the count
      // below 300.
      if (seen.empty() || number > seen.back()) seen.push_back(number);
    }
    if (top >= 281) break;
  }
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i + 1);

  tmux_.Keys("Home");
  ASSERT_TRUE(WaitForPosition("1/301")) << tmux_.Capture();
  tmux_.Type("/17");
  ASSERT_TRUE(tmux_.WaitFor("Search forward: 17_")) << tmux_.Capture();
  tmux_.Keys("Enter");
  ASSERT_TRUE(WaitForPosition("17/301")) << tmux_.Capture();
  EXPECT_EQ(Trimmed(tmux_.Row(2)), "17");
  EXPECT_EQ(Trimmed(tmux_.Row(3)), "18");
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitUntil([&](const std::string&) { return tmux_.Row(23).find("Scroll-back") == std::string::npos; }))
      << tmux_.Capture();
  EXPECT_EQ(Trimmed(tmux_.Row(21)), "300") << "the terminal's own screen is back";
  Quit();
}

TEST_F(ScrollbackE2eTest, TheViewOpensAndClosesWhileTheFarEndSendsAndNothingIsLost) {
  constexpr int kLines = 3000;
  // Without -icanon the single "g" reaches head with no Enter, and without echo it stays out of
  // the captured bytes. A pause after each 200 lines stretches the sending over the rounds below,
  // and the last sleep keeps the program running while the view is checked.
  const std::string sender = "stty -echo -icanon; head -c 1 >/dev/null; i=0; while [ $i -lt " +
                             std::to_string(kLines) +
                             " ]; do i=$((i+1)); echo line-$i; [ $((i % 200)) = 0 ] && sleep 0.1; done; "
                             "echo done-sending; sleep 30";
  StartTalvern(Quote("--com1=exec:" + sender));
  ExpectStartupScreen(kVtStatus);
  // The capture has to be running before "g" starts the sender, or the first lines would be absent
  // from the file.
  ASSERT_TRUE(StartCapture("cap.txt")) << tmux_.Capture();
  tmux_.Type("g");
  ASSERT_TRUE(tmux_.WaitFor("line-2")) << tmux_.Capture();
  for (int round = 0; round < 3; ++round) {
    tmux_.Keys("M-s");
    ASSERT_TRUE(tmux_.WaitFor("Scroll-back")) << tmux_.Capture();
    tmux_.Keys("PgUp");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tmux_.Keys("Escape");
    ASSERT_TRUE(tmux_.WaitUntil([&](const std::string&) { return tmux_.Row(23).find("Scroll-back") == std::string::npos; }))
        << tmux_.Capture();
  }
  ASSERT_TRUE(tmux_.WaitFor("done-sending")) << tmux_.Capture();
  // The whole stream is in the scroll-back: its oldest row is the first line.
  tmux_.Keys("M-s");
  ASSERT_TRUE(tmux_.WaitFor("Scroll-back")) << tmux_.Capture();
  tmux_.Keys("Home");
  // 3001 lines and the cursor row: 2981 scrolled off, then the 21 of the window.
  ASSERT_TRUE(WaitForPosition("1/3002")) << tmux_.Capture();
  EXPECT_EQ(Trimmed(tmux_.Row(2)), "line-1");
  tmux_.Type("/line-2500");
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitUntil([&](const std::string&) { return Trimmed(tmux_.Row(2)) == "line-2500"; }, 10))
      << tmux_.Capture();
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitUntil([&](const std::string&) { return tmux_.Row(23).find("Scroll-back") == std::string::npos; }));
  Quit();
  std::string expected;
  // echo ends a line with \n alone; the sender's terminal, whose output settings stty left as they
  // were, turns that into \r\n.
  for (int i = 1; i <= kLines; ++i) expected += "line-" + std::to_string(i) + "\r\n";
  expected += "done-sending\r\n";
  EXPECT_EQ(ReadFile(InDir("cap.txt")), expected) << "the capture file has every byte, in order";
}

}  // namespace
}  // namespace talvern::e2e
