// TALVERN as its users run it: in an 80x25 terminal (tmux), keys typed,
// the screen read back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tmux_session.h"

namespace talvern::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kBannerRow =
    "           TALVERN 1.0 - A simple communications program using Parlanx";
const std::string kKeyLine = "  F1-Help F2-Params F3-Dial F4-Capture F5-Options F6-Hang up PgUp-Upl PgDn-Down";
const std::string kDefaultStatus = "COM1 opened at 2400 N 8 1 DTR is On  RTS is On   ANSI is ON";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for a one-line file the pane's shell writes: the redirection makes
// it before the line is in, so only a whole line counts.
bool WaitForFile(const std::string& path, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Shell words that wait (at most 30 s) until `condition` holds.
std::string ShellWaitUntil(const std::string& condition) {
  return "i=0; until " + condition + " || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done;";
}

int FreeTcpPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A shell test for a socket listening on 127.0.0.1:`port` (state 0A in
// /proc/net/tcp), without connecting to it.
std::string ListeningOn(int port) {
  char hex[64];
  std::snprintf(hex, sizeof hex, "0100007F:%04X 00000000:0000 0A", port);
  return std::string("grep -q '") + hex + "' /proc/net/tcp";
}

class TalvernE2eTest : public ::testing::Test {
 protected:
  TalvernE2eTest() : tmux_(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  std::string Dir() const { return tmux_.dir(); }
  std::string InDir(const std::string& name) const { return tmux_.dir() + "/" + name; }

  // Runs talvern in the pane between two `stty -g` snapshots; its exit code
  // lands in the file rc. `before` runs first (e.g. a far end to talk to).
  // The pane stays alive afterwards, as the user's shell would.
  void StartTalvern(const std::string& args, const std::string& before = "",
                    const std::string& environment = "") {
    std::string script = "cd " + Quote(Dir()) + "; " + before + " stty -g > stty.before; " + environment + " " +
                         Quote(TalvernBinary()) + " " + args + "; echo $? > rc; stty -g > stty.after; exec sleep 300";
    ASSERT_TRUE(tmux_.Start("sh -c " + Quote(script)));
  }
  void ExpectStartupScreen() {
    ASSERT_TRUE(tmux_.WaitFor(kDefaultStatus)) << tmux_.Capture();
    EXPECT_EQ(tmux_.Row(1), kBannerRow);
    EXPECT_EQ(tmux_.Row(25), kKeyLine);
    EXPECT_EQ(tmux_.Row(24).substr(0, kDefaultStatus.size()), kDefaultStatus);
  }
  int ExitCode() {
    if (!WaitForFile(InDir("rc"))) return -1;
    return std::atoi(ReadFile(InDir("rc")).c_str());
  }
  void Quit() {
    tmux_.Keys("M-x");
    ASSERT_TRUE(tmux_.WaitFor("Do you really want to quit?")) << tmux_.Capture();
    tmux_.Keys("y");
    EXPECT_EQ(ExitCode(), 0) << tmux_.Capture();
  }
  void ExpectTerminalRestored() {
    ASSERT_TRUE(WaitForFile(InDir("stty.after")));
    EXPECT_EQ(ReadFile(InDir("stty.before")), ReadFile(InDir("stty.after")));
  }
  // A socat-served pty at `link` whose far end runs `command`.
  std::string FarEnd(const std::string& link, const std::string& command) {
    return "socat PTY,link=" + link + ",rawer SYSTEM:" + Quote(command) + ",pty,setsid,ctty,stderr & " +
           ShellWaitUntil("[ -e " + Quote(link) + " ]");
  }

  pid_t TalvernPid() {
    for (pid_t child : TmuxSession::Children(tmux_.PanePid())) {
      std::error_code ignored;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored).filename() == "talvern") return child;
    }
    return 0;
  }
  // Turns capture on, then has the far end send every byte value and an
  // ANSI sequence; returns what it sent once it is on the screen.
  std::string CaptureThePayload() {
    std::string payload = "\033[1;33mcaptured\033[0m\r\n";
    for (int c = 0; c < 256; ++c) payload.push_back(static_cast<char>(c));
    payload += "\r\nend-of-payload\r\n";
    {
      std::ofstream out(InDir("payload.bin"), std::ios::binary);
      out << payload;
    }
    StartTalvern("--com1=" + InDir("tty0"),
                 FarEnd(InDir("tty0"), "stty raw -echo; head -c 1 >/dev/null; cat payload.bin; sleep 30"));
    ExpectStartupScreen();
    tmux_.Keys("F4");
    EXPECT_TRUE(tmux_.WaitFor("Enter capture file name:")) << tmux_.Capture();
    tmux_.Type("cap.txt\r");
    EXPECT_TRUE(tmux_.WaitFor("CAPTURE is ON")) << tmux_.Capture();
    tmux_.Type("g");
    EXPECT_TRUE(tmux_.WaitFor("end-of-payload")) << tmux_.Capture();
    return payload;
  }

  TmuxSession tmux_;
};

TEST_F(TalvernE2eTest, StartsWithBannerKeyLineAndStatusAndQuitsRestoringTheTerminal) {
  StartTalvern("");
  ASSERT_TRUE(tmux_.WaitFor("No config file found, using defaults")) << tmux_.Capture();
  ExpectStartupScreen();
  // Alt-X then N stays.
  tmux_.Keys("M-x");
  ASSERT_TRUE(tmux_.WaitFor("Do you really want to quit?"));
  tmux_.Keys("n");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Do you really") == std::string::npos; }));
  EXPECT_FALSE(fs::exists(InDir("rc")));
  Quit();
  ExpectTerminalRestored();
}

TEST_F(TalvernE2eTest, AShellOnThePtyShowsOutputAndColours) {
  StartTalvern("--com1=" + InDir("tty0"), FarEnd(InDir("tty0"), "PS1=\\$\\  sh -i"));
  ExpectStartupScreen();
  tmux_.Type("echo hel\"\"lo-from-far-end\r");
  ASSERT_TRUE(tmux_.WaitFor("hello-from-far-end")) << tmux_.Capture();
  tmux_.Type("printf '\\033[31mRED-TEXT\\033[0m\\n'\r");
  ASSERT_TRUE(tmux_.WaitFor("RED-TEXT")) << tmux_.Capture();
  const std::string colours = tmux_.Capture(true);
  EXPECT_NE(colours.find("\033[31mRED-TEXT"), std::string::npos) << colours;
  Quit();
}

TEST_F(TalvernE2eTest, ANewPtyIsNamedOnTheMessageRowAndNothingWritesOverTheScreen) {
  StartTalvern("--com1=pty");
  ASSERT_TRUE(tmux_.WaitFor("COM1 is pty /dev/")) << tmux_.Capture();
  ExpectStartupScreen();
  for (int row = 2; row <= 22; ++row) EXPECT_EQ(tmux_.Row(row), "") << "row " << row << "\n" << tmux_.Capture();
  Quit();
}

TEST_F(TalvernE2eTest, PortParametersChangeTheBaudRateOnTheStatusLine) {
  StartTalvern("");
  ExpectStartupScreen();
  tmux_.Keys("F2");
  ASSERT_TRUE(tmux_.WaitFor("Select the parameter to set:")) << tmux_.Capture();
  tmux_.Keys("b");
  ASSERT_TRUE(tmux_.WaitFor("Enter the number of baud rate:")) << tmux_.Capture();
  tmux_.Keys("5");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 9600 N 8 1")) << tmux_.Capture();
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Port Parameters") == std::string::npos; }));
  Quit();
}

TEST_F(TalvernE2eTest, CaptureWritesTheBytesThatArrived) {
  const std::string payload = CaptureThePayload();
  tmux_.Keys("F4");
  ASSERT_TRUE(tmux_.WaitFor("Close the capture file?")) << tmux_.Capture();
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("CAPTURE is ON") == std::string::npos; }));
  EXPECT_EQ(ReadFile(InDir("cap.txt")), payload);
  Quit();
}

TEST_F(TalvernE2eTest, TerminateSignalWritesTheCaptureAndRestoresTheTerminal) {
  const std::string payload = CaptureThePayload();
  ASSERT_GT(TalvernPid(), 0);
  ::kill(TalvernPid(), SIGTERM);
  EXPECT_NE(ExitCode(), 0);
  ExpectTerminalRestored();
  EXPECT_EQ(ReadFile(InDir("cap.txt")), payload);
}

TEST_F(TalvernE2eTest, DosShellRunsAndReturnsToTheSameScreen) {
  StartTalvern("", "", "COMSPEC=/bin/sh");
  ExpectStartupScreen();
  tmux_.Keys("M-d");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("ANSI is ON") == std::string::npos; }))
      << tmux_.Capture();
  tmux_.Type("echo inside-the-shell-$((6*7))\r");
  ASSERT_TRUE(tmux_.WaitFor("inside-the-shell-42")) << tmux_.Capture();
  tmux_.Type("exit\r");
  ExpectStartupScreen();
  EXPECT_EQ(tmux_.Capture().find("inside-the-shell-42"), std::string::npos);
  Quit();
  ExpectTerminalRestored();
}

TEST_F(TalvernE2eTest, ABadConfigurationExitsOneWithTheMessageOnTheRestoredTerminal) {
  {
    std::ofstream out(InDir("short.dat"), std::ios::binary);
    out << std::string("\x74\x76\x00\x60\x09\x00\x00\x00\x08\x01\x00\x00\x0A\x00\x77", 15);
  }
  StartTalvern("short.dat");
  EXPECT_EQ(ExitCode(), 1);
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.WaitFor("Error reading short.dat")) << tmux_.Capture();
}

TEST_F(TalvernE2eTest, APortThatWillNotOpenSaysWhichLineAndWhy) {
  StartTalvern("--com1=/nonexistent/ttyX");
  EXPECT_EQ(ExitCode(), 1);
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.WaitFor("Failed to open port")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("COM1 is mapped to /nonexistent/ttyX: ")) << tmux_.Capture();
}

TEST_F(TalvernE2eTest, TerminateSignalRestoresTheTerminal) {
  StartTalvern("");
  ExpectStartupScreen();
  ASSERT_GT(TalvernPid(), 0);
  ::kill(TalvernPid(), SIGTERM);
  EXPECT_NE(ExitCode(), 0);
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("ANSI is ON") == std::string::npos; }))
      << tmux_.Capture();
}

TEST_F(TalvernE2eTest, VirtualModemDialsATcpEchoServerAndHangsUp) {
  const int port = FreeTcpPort();
  const std::string server = "socat TCP-LISTEN:" + std::to_string(port) +
                             ",bind=127.0.0.1,reuseaddr SYSTEM:'echo greeting-from-the-server; tee received.txt; echo closed > hung-up' & " +
                             ShellWaitUntil(ListeningOn(port));
  StartTalvern("", server);
  ExpectStartupScreen();
  tmux_.Keys("F3");
  ASSERT_TRUE(tmux_.WaitFor("Enter number to dial:")) << tmux_.Capture();
  tmux_.Type("127.0.0.1:" + std::to_string(port) + "\r");
  // Keys typed while the modem dials are the dial's abort check; wait for
  // the server's first words.
  ASSERT_TRUE(tmux_.WaitFor("greeting-from-the-server")) << tmux_.Capture();
  tmux_.Type("echoed-by-the-server\r");
  ASSERT_TRUE(tmux_.WaitFor("echoed-by-the-server")) << tmux_.Capture();
  EXPECT_NE(ReadFile(InDir("received.txt")).find("echoed-by-the-server"), std::string::npos);
  tmux_.Keys("F6");
  ASSERT_TRUE(tmux_.WaitFor("Hangup modem?")) << tmux_.Capture();
  tmux_.Keys("y");
  EXPECT_TRUE(WaitForFile(InDir("hung-up"))) << tmux_.Capture();
  Quit();
}

// A configuration at 115200 baud, so transfers take moments.
void WriteFastConfig(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << std::string("\x74\x76\x00\x00\xC2\x01\x00\x00\x08\x01\x00\x00\x0A\x00\x77\x00", 16);
}

std::string RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

TEST_F(TalvernE2eTest, YmodemDownloadFromLrzsz) {
  fs::create_directory(InDir("far"));
  const std::string down = RandomBytes(5000) + "tail";
  std::ofstream(InDir("far/down.bin"), std::ios::binary) << down;
  WriteFastConfig(InDir("fast.dat"));
  StartTalvern("--com1=" + InDir("tty0") + " fast.dat",
               FarEnd(InDir("tty0"), "stty raw -echo; cd far && sb -vv down.bin 2>../sb.log; sleep 30"));
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  tmux_.Keys("PageDown");
  ASSERT_TRUE(tmux_.WaitFor("Select Download Protocol")) << tmux_.Capture();
  tmux_.Keys("3");
  ASSERT_TRUE(tmux_.WaitFor("Download complete", 30)) << tmux_.Capture() << ReadFile(InDir("sb.log"));
  EXPECT_EQ(ReadFile(InDir("down.bin")), down);
  Quit();
}

}  // namespace
}  // namespace talvern::e2e
