// The timestamped log as a user runs it: --log beside a board that prints
// coloured lines at its own pace, and a log started from the F5 options.
#include <regex>
#include <sstream>
#include <vector>

#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A last piece without a line end still counts as a line: "a\nb" gives two, "a\n" one. The
  // unfinished prompt is found this way.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the file has `count` line ends.
bool WaitForLines(const std::string& path, std::size_t count, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::string text = ReadFile(path);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return true;
    // Tested after the read, so the file is looked at once even when no time is allowed.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class ReceivedLogE2eTest : public TalvernE2eTest {};

TEST_F(ReceivedLogE2eTest, EachLineReceivedIsOneStampedLineInOrder) {
  // The loop number sets both the colour and the text: step 3 is sent in colour 33. The pauses
  // keep the millisecond stamps apart, and the last sleep keeps the line open while the prompt
  // stays unfinished.
  const std::string board =
      "for i in 1 2 3 4 5 6; do printf '\\033[1;3%dmboot step %d\\033[0m\\r\\n' $i $i; sleep 0.15; done; "
      "printf 'login: '; sleep 30";
  StartTalvern("--log boot.log " + Quote("--com1=exec:" + board));
  ASSERT_TRUE(tmux_.WaitFor("login:")) << tmux_.Capture();
  // Text on the screen does not prove that it has reached the file, so the file is polled as well.
  ASSERT_TRUE(WaitForLines(InDir("boot.log"), 6));
  // The prompt has no line end, but it is in the file within a second.
  ASSERT_TRUE(tmux_.WaitUntil([&](const std::string&) { return ReadFile(InDir("boot.log")).ends_with(" login: "); }, 5))
      << ReadFile(InDir("boot.log"));
  const std::vector<std::string> lines = Lines(ReadFile(InDir("boot.log")));
  ASSERT_EQ(lines.size(), 7u) << ReadFile(InDir("boot.log"));
  // The dot matches no carriage return, so one left at the end of a line fails the match.
  const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (.*))");
  std::string previous;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << lines[i];
    const std::string text = m[2];
    EXPECT_EQ(text, i < 6 ? "boot step " + std::to_string(i + 1) : "login: ") << "colours are left out";
    // Stamps of one width and one UTC offset sort as text in order of time. The first is compared
    // with an empty string and passes.
    EXPECT_GT(m[1].str(), previous) << "the board paused between lines";
    previous = m[1];
  }
  Quit();
}

TEST_F(ReceivedLogE2eTest, TheOptionsStartALogStampedFromItsStart) {
  // The board stays silent until it has read two bytes, so nothing arrives before the log is
  // started from the menu.
  StartTalvern("--log-time=relative " + Quote("--com1=exec:stty raw -echo; head -c 2 >/dev/null; echo first; sleep 1.2; echo second; sleep 30"));
  ExpectStartupScreen(kVtStatus);
  tmux_.Keys("F5");
  ASSERT_TRUE(tmux_.WaitFor("L - Log lines with times   [Off]")) << tmux_.Capture();
  tmux_.Keys("l");
  ASSERT_TRUE(tmux_.WaitFor("Enter log file name")) << tmux_.Capture();
  tmux_.Type("session.log\r");
  ASSERT_TRUE(tmux_.WaitFor("L - Log lines with times   [On ]")) << tmux_.Capture();
  tmux_.Keys("Escape");
  // The menu has to be gone before typing, or it would take the keys meant for the board.
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Toggle assorted") == std::string::npos; }));
  tmux_.Type("go\r");
  ASSERT_TRUE(tmux_.WaitFor("second")) << tmux_.Capture();
  ASSERT_TRUE(WaitForLines(InDir("session.log"), 2));
  const std::vector<std::string> lines = Lines(ReadFile(InDir("session.log")));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(InDir("session.log"));
  const std::regex stamped(R"(\+00:00:(\d\d)\.(\d{3}) (first|second))");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(lines[0], first, stamped)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], second, stamped)) << lines[1];
  // Seconds and milliseconds are enough, as the pattern admits only the first minute:
  // +00:00:05.250 gives 5250.
  const int first_ms = std::stoi(first[1]) * 1000 + std::stoi(first[2]);
  const int second_ms = std::stoi(second[1]) * 1000 + std::stoi(second[2]);
  EXPECT_EQ(first[3], "first");
  // The board sleeps 1200 ms; 100 ms are allowed for uneven delivery. There is no upper limit,
  // since a busy machine may add delay.
  EXPECT_GE(second_ms - first_ms, 1100) << lines[0] << " / " << lines[1];
  Quit();
}

}  // namespace
}  // namespace talvern::e2e
