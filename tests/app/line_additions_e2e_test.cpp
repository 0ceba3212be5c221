// What TALVERN adds to its keys and lines, as users meet it in an 80x25
// terminal: BREAK and DTR keys, a device that goes away and comes back, the
// device list.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

// Polls `done` for at most 30 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class LineAdditionsE2eTest : public TalvernE2eTest {
 protected:
  ~LineAdditionsE2eTest() override {
    for (pid_t pid : far_ends_) {
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  }

  // A socat pty at `link` (a symlink, as /dev/serial/by-id names are) whose
  // far end runs the shell `script` in the test's directory; returns once
  // the link is there. Unlike FarEnd it lives outside the pane, so it can
  // go away and come back while TALVERN runs.
  void Plug(const std::string& link, const std::string& script) {
    const std::string file = "far" + std::to_string(++plugs_) + ".sh";
    std::ofstream(InDir(file)) << script << "\n";
    const std::string pid = Shell("cd " + Quote(Dir()) + " && { socat PTY,link=" + link + ",rawer SYSTEM:'sh " + file +
                                  "',pty,setsid,ctty >/dev/null 2>&1 & echo $!; }");
    far_ends_.push_back(std::atoi(pid.c_str()));
    ASSERT_TRUE(Eventually([&] { return fs::exists(link); }));
  }

  int plugs_ = 0;
  std::vector<pid_t> far_ends_;
};

TEST_F(LineAdditionsE2eTest, ADeviceThatGoesAwayIsShownGoneAndWorksAgainWhenItsLinkReturns) {
  const std::string link = InDir("usb-Talvern_Test-if00");
  // Each far end speaks once it hears from us: what comes before the open
  // is thrown away.
  Plug(link, "stty raw -echo; head -c 1 >/dev/null; printf 'first-far\\r\\n'; until [ -e unplug ]; do sleep 0.05; done");
  StartTalvern("--com1=" + link);
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 2400 N 8 1")) << tmux_.Capture();
  tmux_.Type("g");
  ASSERT_TRUE(tmux_.WaitFor("first-far")) << tmux_.Capture();

  std::ofstream(InDir("unplug")) << "";
  ASSERT_TRUE(tmux_.WaitFor("COM1 is GONE at 2400 N 8 1")) << tmux_.Capture();
  ASSERT_TRUE(Eventually([&] { return !fs::exists(fs::symlink_status(link)); })) << "socat leaves its link behind";

  Plug(link, "stty raw -echo; head -c 3 > got; printf 'second-far\\r\\n'; sleep 30");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 2400 N 8 1", 10)) << tmux_.Capture();
  tmux_.Type("abc");
  ASSERT_TRUE(tmux_.WaitFor("second-far")) << tmux_.Capture();
  EXPECT_EQ(ReadFile(InDir("got")), "abc");
  Quit();
}

TEST_F(LineAdditionsE2eTest, BreakAndDtrKeysSayWhenTheLineHasNeither) {
  // A pty slave as the device: the kernel drops a break on it and it has no
  // modem lines.
  const std::string link = InDir("tty0");
  Plug(link, "stty raw -echo; head -c 1 > got; sleep 30");
  StartTalvern("--com1=" + link);
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 2400 N 8 1 DTR is On ")) << tmux_.Capture();
  tmux_.Keys("M-b");
  EXPECT_TRUE(tmux_.WaitFor("This line has no BREAK")) << tmux_.Capture();
  tmux_.Keys("M-t");
  EXPECT_TRUE(tmux_.WaitFor("This line has no DTR")) << tmux_.Capture();
  EXPECT_EQ(tmux_.Row(24).substr(0, 35), "COM1 opened at 2400 N 8 1 DTR is On");
  // Neither key went out as a character.
  tmux_.Type("z");
  Eventually([&] { return !ReadFile(InDir("got")).empty(); });
  EXPECT_EQ(ReadFile(InDir("got")), "z");
  Quit();
}

TEST_F(LineAdditionsE2eTest, OnALineWithTheSignalsBreakIsSentAndDtrFollowsTheKey) {
  StartTalvern("--com1=loopback");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 2400 N 8 1 DTR is On  RTS is On")) << tmux_.Capture();
  tmux_.Keys("M-t");
  ASSERT_TRUE(tmux_.WaitFor("DTR is Off RTS is On")) << tmux_.Capture();
  tmux_.Keys("M-t");
  ASSERT_TRUE(tmux_.WaitFor("DTR is On  RTS is On")) << tmux_.Capture();
  // The loopback brings the break straight back: our own receiver sees it
  // as a break character, which the driver reports as a framing error.
  tmux_.Keys("M-b");
  EXPECT_TRUE(tmux_.WaitFor("Async Error: UART receiver framing error")) << tmux_.Capture();
  tmux_.Keys("Space");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Async Error") == std::string::npos; }));
  Quit();
}

TEST_F(LineAdditionsE2eTest, ListPrintsDevicesOneALineAndExitsZero) {
  int status = -1;
  const std::string out = Shell(Quote(TalvernBinary()) + " --list", &status);
  EXPECT_EQ(status, 0);
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends";
    const std::string line = out.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("/dev/serial/by-id/") || line.starts_with("/dev/tty")) << line;
    start = end + 1;
  }
}

}  // namespace
}  // namespace talvern::e2e
