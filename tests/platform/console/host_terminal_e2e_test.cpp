// The host terminal in a real terminal (tmux): keys decoded from what tmux
// sends, the screen drawn, and the terminal given back on every way out.
// The program under test is this test binary itself, started again inside
// tmux with TALVERN_HOST_TERMINAL_CHILD naming what it should do.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/tmux_session.h"
#include "platform/support/bios_ticks.h"
#include "platform/support/exit_chain.h"
#include "platform/console/host_terminal.h"
#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"

namespace talvern::platform {
namespace {

// The child: shows every key it reads as hex on row 3 until 'q'; 'k' kills
// it with SIGTERM, 'x' throws out of everything, 'f' ends like a fatal
// start-up error (message on a cleared screen, exit code 1), 'F' leaves
// through the platform's exit chain (no atexit), 's' runs a
// shell command with the terminal suspended.
[[noreturn]] void RunChild() {
  if (!StartHostTerminal()) std::_Exit(90);
  TextScreen& screen = Screen();
  screen.SetTextAttr(0x1E);
  screen.ClearWindow();
  screen.WriteAt(1, 1, "READY \x01\xC9\xCD\xBB", 0x1F);
  screen.WriteAt(1, 25, "bottom-right corner>", 0x70);
  screen.WriteAt(80, 25, "#", 0x70);
  screen.GotoXY(1, 3);
  for (;;) {
    const uint8_t key = ReadKey();
    if (key == 'q') {
      screen.SetTextAttr(0x07);
      screen.ClearWindow();
      std::exit(0);
    }
    if (key == 'k') raise(SIGTERM);
    if (key == 'F') FatalExit(3);  // the exit chain, then _Exit: no atexit
    if (key == 'x') throw std::runtime_error("escaped");
    if (key == 'f') {
      screen.FullWindow();
      screen.SetTextAttr(0x07);
      screen.ClearWindow();
      screen.WriteLine("Fatal: could not open the port");
      screen.Tone(440, 100);
      std::exit(1);
    }
    if (key == 's') {
      SuspendHostTerminal();
      const int rc = std::system("stty -a > modes-in-child.txt; echo child ran");
      ResumeHostTerminal();
      screen.WriteText(rc == 0 ? "[back]" : "[failed]");
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", key);
    screen.WriteText(hex);
  }
}

const bool child_mode = [] {
  if (std::getenv("TALVERN_HOST_TERMINAL_CHILD")) RunChild();
  return false;
}();

// `stty -a` lists a flag that is on as the bare word, one that is off with '-'.
bool HasFlag(const std::string& modes, const std::string& flag) {
  std::istringstream words(modes);
  std::string word;
  while (words >> word) {
    if (word == flag) return true;
  }
  return false;
}

class HostTerminalE2eTest : public ::testing::Test {
 protected:
  // Starts the child; after it ends, `stty -a` of the pane's terminal goes
  // to modes.txt (whole: it appears only once written) and a marker line is
  // printed.
  bool StartChild() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return tmux_.Start("TALVERN_HOST_TERMINAL_CHILD=1 " + e2e::Quote(self) +
                       "; echo \"exit=$?\"; stty -a > modes.tmp && mv modes.tmp modes.txt; sleep 2") &&
           tmux_.WaitFor("READY");
  }

  std::string Modes() {
    tmux_.WaitUntil([&](const std::string&) { return std::filesystem::exists(tmux_.dir() + "/modes.txt"); }, 5);
    std::ifstream in(tmux_.dir() + "/modes.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Normal modes back: line editing, echo, signals; main screen; cursor on.
  void ExpectTerminalRestored() {
    ASSERT_TRUE(tmux_.WaitFor("exit=", 10)) << tmux_.Capture();
    const std::string modes = Modes();
    for (const char* flag : {"icanon", "echo", "isig", "icrnl", "opost"}) EXPECT_TRUE(HasFlag(modes, flag)) << flag;
    EXPECT_EQ(Format("alternate_on"), "0");
    EXPECT_EQ(Format("cursor_flag"), "1");
  }

  std::string Format(const std::string& name) {
    std::string value = e2e::Shell("tmux -L " + Socket() + " display-message -p -t main '#{" + name + "}'");
    while (!value.empty() && (value.back() == '\n')) value.pop_back();
    return value;
  }
  // The session's socket name, as TmuxSession builds it.
  std::string Socket() { return "talvern-hostterm-" + std::to_string(::getpid()); }

  e2e::TmuxSession tmux_{"hostterm"};
};

TEST_F(HostTerminalE2eTest, DrawsTheScreenAndDecodesWhatTmuxSends) {
  ASSERT_TRUE(StartChild()) << tmux_.Capture();
  EXPECT_EQ(tmux_.Row(1).substr(0, 18), "READY \u263A\u2554\u2550\u2557");
  EXPECT_EQ(Format("alternate_on"), "1");
  // The last cell of the screen is drawn without scrolling it away.
  EXPECT_EQ(tmux_.Row(25), "bottom-right corner>" + std::string(59, ' ') + "#");
  tmux_.Keys("F1 NPage C-PPage M-x Up Home DC F10 S-F1 C-NPage");
  tmux_.Keys("Escape");
  // A key after the Esc key's pause is a key of its own, not Alt with it.
  EXPECT_TRUE(tmux_.WaitFor("00 3B 00 51 00 84 00 2D 00 48 00 47 00 53 00 44 00 54 00 76 1B", 5))
      << tmux_.Capture();
  tmux_.Type("a");
  EXPECT_TRUE(tmux_.WaitFor("00 76 1B 61", 5)) << tmux_.Capture();
  tmux_.Type("q");
  ExpectTerminalRestored();
  EXPECT_NE(tmux_.Capture().find("exit=0"), std::string::npos);
}

TEST_F(HostTerminalE2eTest, AFatalSignalGivesTheTerminalBack) {
  ASSERT_TRUE(StartChild()) << tmux_.Capture();
  tmux_.Type("k");
  ExpectTerminalRestored();
  EXPECT_NE(tmux_.Capture().find("exit=143"), std::string::npos) << tmux_.Capture();
}

TEST_F(HostTerminalE2eTest, TheExitChainGivesTheTerminalBack) {
  ASSERT_TRUE(StartChild()) << tmux_.Capture();
  tmux_.Type("F");
  ExpectTerminalRestored();
  EXPECT_NE(tmux_.Capture().find("exit=3"), std::string::npos) << tmux_.Capture();
}

TEST_F(HostTerminalE2eTest, AnUncaughtExceptionGivesTheTerminalBack) {
  ASSERT_TRUE(StartChild()) << tmux_.Capture();
  tmux_.Type("x");
  ExpectTerminalRestored();
  EXPECT_NE(tmux_.Capture().find("exit=134"), std::string::npos) << tmux_.Capture();
}

TEST_F(HostTerminalE2eTest, AFatalMessageStaysReadableAfterTheExit) {
  ASSERT_TRUE(StartChild()) << tmux_.Capture();
  tmux_.Type("f");
  ExpectTerminalRestored();
  const std::string screen = tmux_.Capture();
  EXPECT_NE(screen.find("Fatal: could not open the port"), std::string::npos) << screen;
  EXPECT_NE(screen.find("exit=1"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("READY"), std::string::npos) << screen;
}

TEST_F(HostTerminalE2eTest, AChildRunsOnTheUsersTerminalAndTheScreenComesBack) {
  ASSERT_TRUE(StartChild()) << tmux_.Capture();
  tmux_.Type("s");
  ASSERT_TRUE(tmux_.WaitFor("[back]", 10)) << tmux_.Capture();
  EXPECT_NE(tmux_.Row(1).find("READY"), std::string::npos);  // redrawn
  std::ifstream in(tmux_.dir() + "/modes-in-child.txt");
  std::stringstream modes;
  modes << in.rdbuf();
  EXPECT_TRUE(HasFlag(modes.str(), "icanon")) << modes.str();
  EXPECT_TRUE(HasFlag(modes.str(), "echo")) << modes.str();
  tmux_.Keys("F2");
  EXPECT_TRUE(tmux_.WaitFor("00 3C", 5)) << tmux_.Capture();  // keys work again
  tmux_.Type("q");
  ExpectTerminalRestored();
}

TEST_F(HostTerminalE2eTest, AResizeRedrawsAndASmallTerminalGetsANotice) {
  ASSERT_TRUE(StartChild()) << tmux_.Capture();
  e2e::Shell("tmux -L " + Socket() + " resize-window -t main -x 60 -y 20");
  EXPECT_TRUE(tmux_.WaitFor("TALVERN needs 80x25", 5)) << tmux_.Capture();
  EXPECT_NE(tmux_.Row(1).find("READY"), std::string::npos);
  e2e::Shell("tmux -L " + Socket() + " resize-window -t main -x 80 -y 25");
  EXPECT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("needs 80x25") == std::string::npos; }, 5))
      << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("bottom-right corner>", 5)) << tmux_.Capture();
  tmux_.Type("q");
  ExpectTerminalRestored();
}

}  // namespace
}  // namespace talvern::platform
