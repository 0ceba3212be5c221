#pragma once
// The world of the terminal's end-to-end tests: TALVERN in a tmux pane
// between two `stty -g` snapshots, a far end on a socat pty, and the screen
// the user would see.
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

#include "app/tmux_session.h"

namespace talvern::e2e {

namespace fs = std::filesystem;

inline const std::string kBannerRow =
    "           TALVERN 1.0 - A simple communications program using Parlanx";
inline const std::string kKeyLine = "  F1-Help F2-Params F3-Dial F4-Capture F5-Options F6-Hang up PgUp-Upl PgDn-Down";
inline const std::string kDefaultStatus = "COM1 opened at 2400 N 8 1 DTR is On  RTS is On   ANSI is ON";
// A line that is no modem starts with the VT emulation.
inline const std::string kVtStatus = "COM1 opened at 2400 N 8 1 DTR is On  RTS is On   VT is ON";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for a one-line file the pane's shell writes: the redirection makes
// it before the line is in, so only a whole line counts.
inline bool WaitForFile(const std::string& path, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits (at most `seconds`) until the file at `path` holds `content`.
inline bool WaitForContent(const std::string& path, const std::string& content, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (ReadFile(path) != content) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Shell words that wait (at most 30 s) until `condition` holds.
inline std::string ShellWaitUntil(const std::string& condition) {
  return "i=0; until " + condition + " || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done;";
}

inline int FreeTcpPort() {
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
inline std::string ListeningOn(int port) {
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
  // lands in the file rc. `before` runs first (e.g. a far end to talk to),
  // `after` once it has ended. The pane stays alive afterwards, as the
  // user's shell would.
  void StartTalvern(const std::string& args, const std::string& before = "",
                    const std::string& environment = "", const std::string& after = "") {
    std::string script = "cd " + Quote(Dir()) + "; " + before + " stty -g > stty.before; " + environment + " " +
                         Quote(TalvernBinary()) + " " + args + "; echo $? > rc; stty -g > stty.after; " + after +
                         " exec sleep 300";
    ASSERT_TRUE(tmux_.Start("sh -c " + Quote(script)));
  }
  void ExpectStartupScreen(const std::string& status = kDefaultStatus) {
    ASSERT_TRUE(tmux_.WaitFor(status)) << tmux_.Capture();
    EXPECT_EQ(tmux_.Row(1), kBannerRow);
    EXPECT_EQ(tmux_.Row(25), kKeyLine);
    EXPECT_EQ(tmux_.Row(24).substr(0, status.size()), status);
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
    ExpectStartupScreen(kVtStatus);
    EXPECT_TRUE(StartCapture("cap.txt")) << tmux_.Capture();
    tmux_.Type("g");
    EXPECT_TRUE(tmux_.WaitFor("end-of-payload")) << tmux_.Capture();
    return payload;
  }

  // F4 with `name` typed at the prompt; true once the status line says
  // the capture is on.
  bool StartCapture(const std::string& name) {
    tmux_.Keys("F4");
    if (!tmux_.WaitFor("Enter capture file name:")) return false;
    tmux_.Type(name + "\r");
    return tmux_.WaitFor("CAPTURE is ON");
  }

  // Starts talvern with the virtual modem and dials a TCP server that greets,
  // then runs `session` (shell words, the call on its standard input and
  // output) and writes the file hung-up when the call ends.
  void DialServer(const std::string& session) {
    const int port = FreeTcpPort();
    const std::string server = "socat TCP-LISTEN:" + std::to_string(port) +
                               ",bind=127.0.0.1,reuseaddr SYSTEM:" +
                               Quote("echo greeting-from-the-server; " + session + "; echo closed > hung-up") +
                               " & " + ShellWaitUntil(ListeningOn(port));
    StartTalvern("", server);
    ExpectStartupScreen();
    tmux_.Keys("F3");
    ASSERT_TRUE(tmux_.WaitFor("Enter number to dial:")) << tmux_.Capture();
    tmux_.Type("127.0.0.1:" + std::to_string(port) + "\r");
    // Keys typed while the modem dials are the dial's abort check; wait for
    // the server's first words.
    ASSERT_TRUE(tmux_.WaitFor("greeting-from-the-server")) << tmux_.Capture();
  }

  TmuxSession tmux_;
};

}  // namespace talvern::e2e
