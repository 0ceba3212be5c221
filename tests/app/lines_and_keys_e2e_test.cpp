// Dialling, lines whose far end goes away, and the keys a Linux host reads,
// as a user meets them in an 80x25 terminal.
#include <functional>

#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

bool Eventually(const std::function<bool()>& done, int tenths = 300) {
  for (int i = 0; i < tenths * 2; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class LinesAndKeysE2eTest : public TalvernE2eTest {
 protected:
  // A shell script in the test's directory, for an exec: line to run.
  std::string Script(const std::string& name, const std::string& text) {
    std::ofstream(InDir(name)) << text << "\n";
    return name;
  }
};

TEST_F(LinesAndKeysE2eTest, AProgramThatEndsSaysSoAndAltORunsItAgain) {
  Script("bye.sh", "echo run >> runs; echo bye");
  StartTalvern("--com1=" + Quote("exec:sh bye.sh"));
  ASSERT_TRUE(tmux_.WaitFor("COM1 closed: the program ended with status 0")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("bye")) << tmux_.Capture();
  // A key has nowhere to go: it says so instead of vanishing.
  tmux_.Type("x");
  ASSERT_TRUE(tmux_.WaitFor("COM1 closed: Alt-O opens it again")) << tmux_.Capture();
  tmux_.Keys("M-o");
  ASSERT_TRUE(Eventually([&] { return ReadFile(InDir("runs")) == "run\nrun\n"; })) << ReadFile(InDir("runs"));
  ASSERT_TRUE(tmux_.WaitFor("COM1 closed: the program ended with status 0")) << tmux_.Capture();
  Quit();
}

// A host that went away for good: Alt-O says why it cannot connect again,
// and the terminal goes on with the closed line.
TEST_F(LinesAndKeysE2eTest, AClosedConnectionThatCannotBeMadeAgainStaysClosed) {
  const int port = FreeTcpPort();
  const std::string server = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1 SYSTEM:'echo once' & " +
                             ShellWaitUntil(ListeningOn(port));
  StartTalvern("--com1=tcp:127.0.0.1:" + std::to_string(port), server);
  ASSERT_TRUE(tmux_.WaitFor("COM1 closed: connection closed")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("once")) << tmux_.Capture();
  tmux_.Keys("M-o");
  ASSERT_TRUE(tmux_.WaitFor("Unable to open COM1 again: ")) << tmux_.Capture();
  EXPECT_NE(tmux_.Capture().find("refused"), std::string::npos) << tmux_.Capture();
  tmux_.Keys("Space");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Unable to open") == std::string::npos; }));
  EXPECT_EQ(tmux_.Row(24).substr(0, 30), "COM1 closed: connection closed");
  Quit();
}

TEST_F(LinesAndKeysE2eTest, BackspaceSendsDelThenCtrlHAfterTheSwitchAndAltFSendsEscF) {
  Script("od.sh", "stty raw -echo; head -c 5 | od -c > od.txt; sleep 30");
  StartTalvern("--com1=" + Quote("exec:sh od.sh"));
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at")) << tmux_.Capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stty before the first key
  tmux_.Keys("BSpace");
  tmux_.Keys("M-f");
  tmux_.Keys("F5");
  ASSERT_TRUE(tmux_.WaitFor("B - Backspace sends        [DEL]")) << tmux_.Capture();
  tmux_.Type("b");
  ASSERT_TRUE(tmux_.WaitFor("B - Backspace sends        [^H ]")) << tmux_.Capture();
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Backspace sends") == std::string::npos; }));
  tmux_.Keys("BSpace");
  tmux_.Type("z");
  ASSERT_TRUE(WaitForFile(InDir("od.txt"))) << tmux_.Capture();
  EXPECT_NE(ReadFile(InDir("od.txt")).find("177 033   f  \\b   z"), std::string::npos) << ReadFile(InDir("od.txt"));
  Quit();
}

// The far end records what reaches it: a dial while connected must not.
TEST_F(LinesAndKeysE2eTest, DialWhileConnectedSaysSoAndDtrFollowsHangUpAndDial) {
  DialServer("cat > got");
  tmux_.Keys("F3");
  ASSERT_TRUE(tmux_.WaitFor("Already connected: F6 hangs up")) << tmux_.Capture();
  tmux_.Type("z");
  ASSERT_TRUE(Eventually([&] { return !ReadFile(InDir("got")).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(InDir("got")), "z");

  tmux_.Keys("F6");
  ASSERT_TRUE(tmux_.WaitFor("Hangup modem?")) << tmux_.Capture();
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("DTR is Off")) << tmux_.Capture();
  ASSERT_TRUE(WaitForFile(InDir("hung-up"))) << tmux_.Capture();
  // Dialling again raises DTR: the status line says what the driver has.
  tmux_.Keys("F3");
  ASSERT_TRUE(tmux_.WaitFor("Enter number to dial:")) << tmux_.Capture();
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("DTR is On ")) << tmux_.Capture();
  // Nobody answers any more; the error says how it goes away.
  ASSERT_TRUE(tmux_.WaitFor("Modem response - BUSY - press a key")) << tmux_.Capture();
  tmux_.Keys("F3");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("BUSY") == std::string::npos; }))
      << "the key that dismissed it cleared the row";
  EXPECT_EQ(tmux_.Capture().find("Enter number to dial:"), std::string::npos) << "and did nothing else";
  Quit();
}

// The far end of a pty shares its termios: the rate stty reads there is the
// rate the device was set to.
TEST_F(LinesAndKeysE2eTest, RatesAbove115200ReachTheDevice) {
  const std::string tty = InDir("tty0");
  StartTalvern("--com1=" + tty + "@230400", FarEnd(tty, "sleep 60"));
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 230400 N 8 1")) << tmux_.Capture();
  auto far_rate = [&] { return Shell("stty -F " + Quote(tty) + " speed"); };
  EXPECT_TRUE(Eventually([&] { return far_rate() == "230400\n"; })) << far_rate();

  tmux_.Keys("F2");
  ASSERT_TRUE(tmux_.WaitFor("B - to set baud        230400")) << tmux_.Capture();
  tmux_.Type("b");
  ASSERT_TRUE(tmux_.WaitFor("C -  921600")) << tmux_.Capture();
  tmux_.Type("c");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 921600 N 8 1")) << tmux_.Capture();
  EXPECT_TRUE(Eventually([&] { return far_rate() == "921600\n"; })) << far_rate();
  // Any other rate is typed.
  auto type_rate = [&](const std::string& rate) {
    tmux_.Type("b");
    ASSERT_TRUE(tmux_.WaitFor("R - any rate")) << tmux_.Capture();
    tmux_.Type("r");
    ASSERT_TRUE(tmux_.WaitFor("Enter the baud rate:")) << tmux_.Capture();
    tmux_.Type(rate + "\r");
  };
  type_rate("3000000");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 3000000 N 8 1")) << tmux_.Capture();
  EXPECT_TRUE(Eventually([&] { return far_rate() == "3000000\n"; })) << far_rate();
  type_rate("fast");
  ASSERT_TRUE(tmux_.WaitFor("No such baud rate: fast (110 to 12000000) - press a key")) << tmux_.Capture();
  tmux_.Keys("Escape");
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Port Parameters") == std::string::npos; }));
  EXPECT_EQ(tmux_.Row(24).substr(0, 27), "COM1 opened at 3000000 N 8 ");
  Quit();
}

TEST_F(LinesAndKeysE2eTest, TalvernXferRunsADeviceAbove115200) {
  const std::string tty = InDir("tty0");
  Shell("cd " + Quote(Dir()) + " && { socat PTY,link=tty0,rawer SYSTEM:'sleep 30' >/dev/null 2>&1 & }");
  ASSERT_TRUE(Eventually([&] { return fs::exists(tty); }));
  const std::string xfer = std::string(TALVERN_BINARY_DIR) + "/talvern-xfer";
  int xfer_status = -1;
  std::thread xfer_run([&] {
    Shell("cd " + Quote(Dir()) + " && " + Quote(xfer) + " receive -p xmodem --line " + Quote(tty) +
              " --baud 460800 --wait 3 --retries 2 --quiet got.bin 2>xfer.log",
          &xfer_status);
  });
  auto far_rate = [&] { return Shell("stty -F " + Quote(tty) + " speed"); };
  EXPECT_TRUE(Eventually([&] { return far_rate() == "460800\n"; })) << far_rate();
  xfer_run.join();
  EXPECT_EQ(ReadFile(InDir("xfer.log")).find("Bad baud rate"), std::string::npos) << ReadFile(InDir("xfer.log"));
  int status = 0;
  Shell(Quote(xfer) + " receive -p xmodem --baud 115201x got.bin", &status);
  EXPECT_EQ(status, 2) << "a rate that is no number is a usage error";
}

}  // namespace
}  // namespace talvern::e2e
