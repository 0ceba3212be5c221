/*
 * Checks how received bytes become a log of stamped text lines, first in memory and then on a
 * file. The splitter tests feed bytes with a time for each block and compare the text appended to
 * a string, which covers line ends, control sequences, stamps and the wait after a CR. The file
 * tests run a ReceivedLog on a clock they set by hand, since when text reaches the file depends on
 * the time passed and on calls to Idle.
 */
#include "app/log_line_splitter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/received_log.h"

namespace talvern {
namespace {

// Relative stamps at a fixed time show the text plainly: "+00:00:00.000".
std::string Split(std::string_view received) {
  // A time is a pair: wall-clock milliseconds, then monotonic ones. Relative stamps count from the
  // monotonic part of the start time given here, so equal times give all zeros.
  LogLineSplitter splitter(LogStamp::kRelative, {0, 0});
  std::string out;
  splitter.Feed(reinterpret_cast<const uint8_t*>(received.data()), received.size(), {0, 0}, out);
  return out;
}

constexpr const char* kStamp = "+00:00:00.000 ";

struct SplitCase {
  std::string_view received;
  const char* logged;  // with "@" for each stamp
};

std::string WithStamps(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      // Takes 13 of the 14 characters, leaving out the closing space. The table writes that space
      // itself, because an empty line is logged as a bare stamp with nothing after it.
      out += std::string(kStamp, 13);
    } else {
      out += c;
    }
  }
  return out;
}

TEST(LogLineSplitterTest, LinesAreStampedAndControlSequencesLeftOut) {
  using namespace std::string_view_literals;
  // Some literals are cut in two so that a hex escape does not swallow the next character: "\x18"
  // followed by "c" would read as one longer number. The case with a zero byte needs the sv
  // suffix, or its text would end there.
  static constexpr SplitCase kCases[] = {
      {"one\r\ntwo\r\n", "@ one\n@ two\n"},
      {"unix\nends\n", "@ unix\n@ ends\n"},
      {"a\r\n\r\nb\n", "@ a\n@\n@ b\n"},                             // an empty line is a line
      {"prompt> ", "@ prompt> "},                                     // not ended: no line end yet
      {"10%\r20%\r30%\r\n", "@ 10%\n@ 20%\n@ 30%\n"},                 // a lone CR before text
      {"x\r\r\n", "@ x\n"},                                           // CR CR LF is one end
      {"\x1b[1;31mred\x1b[0m plain\r\n", "@ red plain\n"},            // SGR
      {"\x1b[2J\x1b[H\x1b[?25lhome\r\n", "@ home\n"},                 // erase, home, private mode
      {"\x1b]0;window title\x07text\n", "@ text\n"},                  // OSC ended by BEL
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\n", "@ link\n"},     // OSC ended by ST
      {"\x1bPq#0;2;0;0;0\x1b\\after\n", "@ after\n"},                 // DCS (sixel)
      {"\x1b(B\x1b" "7saved\x1b" "8\n", "@ saved\n"},                  // charset, DECSC/DECRC
      {"bell\x07 back\x08s\x00nul\x7f\n"sv, "@ bell backsnul\n"},       // other controls
      {"tab\there\n", "@ tab\there\n"},
      {"caf\xc3\xa9\n", "@ caf\xc3\xa9\n"},                          // UTF-8 kept
      {"\x1b[31\x18" "cancelled\n", "@ cancelled\n"},                    // CAN ends a sequence
      {"\x1b[1\r\n;2mx\n", "@\n@ x\n"},                               // controls inside a CSI act
      {"form\x0c" "feed\n", "@ form\n@ feed\n"},
  };
  for (const SplitCase& c : kCases) {
    EXPECT_EQ(Split(c.received), WithStamps(c.logged)) << c.received;
  }
}

TEST(LogLineSplitterTest, ASequenceOrALineEndSplitAcrossBlocksIsStillOne) {
  const std::string received = "first\r\n\x1b[1;32mgreen\x1b]2;t\x1b\\ok\r\nlast\r\n";
  LogLineSplitter splitter(LogStamp::kRelative, {0, 0});
  std::string out;
  // One byte a call is the hardest split: a CR waiting for its LF, a half-read colour code and the
  // ESC of an ESC-backslash ending must all be remembered from one Feed to the next.
  for (char c : received) splitter.Feed(reinterpret_cast<const uint8_t*>(&c), 1, {0, 0}, out);
  EXPECT_EQ(out, WithStamps("@ first\n@ greenok\n@ last\n"));
}

TEST(LogLineSplitterTest, EachLineHasTheTimeItsFirstByteCame) {
  LogLineSplitter splitter(LogStamp::kRelative, {0, 5000});
  std::string out;
  auto feed = [&](std::string_view text, int64_t ms) {
    splitter.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), {0, 5000 + ms}, out);
  };
  feed("boot", 1);
  feed("ing\r", 800);
  // The LF completes the CR of the previous block, so it neither adds an empty line nor takes the
  // new time; "kernel" is the first text stamped with it.
  feed("\nkernel\r\n", 3723456);  // an hour later
  feed("x", 363600000 + 7);       // 101 hours in
  // Times count from the start at 5000: 3723456 ms is 1 h, 2 min and 3.456 s. Hours are not
  // wrapped into days and grow to three digits at 101.
  EXPECT_EQ(out, "+00:00:00.001 booting\n+01:02:03.456 kernel\n+101:00:00.007 x");
}

TEST(LogLineSplitterTest, ACrThatWaitsASecondForItsLfEndsTheLine) {
  LogLineSplitter splitter(LogStamp::kRelative, {0, 0});
  std::string out;
  const uint8_t cr[] = {'o', 'k', '\r'};
  splitter.Feed(cr, 3, {0, 0}, out);
  // True means a CR is still waiting and Tick has to be called again; at 1000 ms the line end is
  // written and the answer turns false.
  EXPECT_TRUE(splitter.Tick({0, 999}, out));
  EXPECT_EQ(out, "+00:00:00.000 ok");
  EXPECT_FALSE(splitter.Tick({0, 1000}, out));
  EXPECT_EQ(out, "+00:00:00.000 ok\n");
  const uint8_t lf[] = {'\n'};
  splitter.Feed(lf, 1, {0, 1200}, out);  // its LF, late: an empty line of its own
  EXPECT_EQ(out, "+00:00:00.000 ok\n+00:00:01.200\n");
  EXPECT_FALSE(splitter.Tick({0, 9000}, out));
}

TEST(LogLineSplitterTest, AbsoluteStampsAreIso8601WithMillisecondsAndTheOffset) {
  const char* old = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  // POSIX zone strings count west as positive, so "CET-1" is stamped +01:00 and "NST+3:30" is
  // stamped -03:30.
  for (const auto& [zone, expected] : {std::pair{"UTC0", "2027-01-04T09:48:45.007+00:00"},
                                       std::pair{"CET-1", "2027-01-04T10:48:45.007+01:00"},
                                       std::pair{"NST+3:30", "2027-01-04T06:18:45.007-03:30"}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    LogLineSplitter splitter(LogStamp::kAbsolute, {0, 0});
    EXPECT_EQ(splitter.StampText({1799056125007, 0}), expected) << zone;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The log on a file, with a clock the test sets.
class ReceivedLogTest : public ::testing::Test {
 protected:
  // The log reads now_ through this lambda at each call, so a test moves time by assigning to it.
  // now_ is declared before log_ and so outlives it.
  ReceivedLogTest() : log_([this] { return now_; }) {
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name into it.
    char pattern[] = "/tmp/talvern-log-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/session.log";
  }
  ~ReceivedLogTest() override { std::filesystem::remove_all(dir_); }
  void Add(std::string_view text) { log_.Add(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  std::string File() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  LogTime now_{0, 0};
  ReceivedLog log_;
  std::string dir_;
  std::string path_;
};

TEST_F(ReceivedLogTest, TheFileIsAppendedToAndWrittenWhenTheTerminalWaits) {
  std::ofstream(path_) << "earlier session\n";
  std::string error;
  ASSERT_TRUE(log_.Open(path_, LogStamp::kRelative, error)) << error;
  Add("login: ");
  EXPECT_EQ(File(), "earlier session\n") << "held while data comes";
  now_.monotonic_ms = 100;
  log_.Idle();
  EXPECT_EQ(File(), "earlier session\n+00:00:00.000 login: ") << "a prompt is in the file while it waits";
  now_.monotonic_ms = 5000;
  Add("root\r\n");
  now_.monotonic_ms = 5600;  // half a second of steady data writes it too
  Add("Password:");
  // "root" carries no stamp, as it continues the line the prompt began, while "Password:" starts a
  // line at 5600 ms. No Idle call comes before this check: Add itself did the writing.
  EXPECT_EQ(File(), "earlier session\n+00:00:00.000 login: root\n+00:00:05.600 Password:");
  log_.Close();
  EXPECT_FALSE(log_.IsOpen());
  EXPECT_TRUE(log_.Error().empty());
}

TEST_F(ReceivedLogTest, AFileThatCannotBeOpenedOrWrittenSaysWhy) {
  std::string error;
  EXPECT_FALSE(log_.Open(dir_ + "/no/such/dir/x.log", LogStamp::kAbsolute, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  // Opening /dev/full succeeds but writing to it fails for lack of space, which separates a write
  // failure from the failed Open above.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_TRUE(log_.Open("/dev/full", LogStamp::kAbsolute, error)) << error;
  Add("line\n");
  log_.Idle();
  // A failed write closes the log by itself; the reason stays readable through Error, as no
  // caller's string is at hand then.
  EXPECT_FALSE(log_.IsOpen());
  EXPECT_NE(log_.Error().find("No space left on device"), std::string::npos) << log_.Error();
}

}  // namespace
}  // namespace talvern
