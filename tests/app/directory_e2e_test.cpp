// The dialling directory as a user meets it: an entry named on the command
// line, and one picked from the list (Alt-P) that dials a TCP BBS through
// the virtual modem.
#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

class DirectoryE2eTest : public TalvernE2eTest {
 protected:
  void WriteDirectory(const std::string& text) {
    fs::create_directories(InDir("config/talvern"));
    std::ofstream(InDir("config/talvern/directory")) << text;
  }
  std::string Directory() { return ReadFile(InDir("config/talvern/directory")); }
};

TEST_F(DirectoryE2eTest, AnEntryNamedOnTheCommandLineOpensItsExecLine) {
  // In the file, the backslashes before r and n are no escapes of the directory and reach printf,
  // while the escaped bar becomes the shell's pipe. The sleep keeps the line open while the screen
  // is checked.
  WriteDirectory(
      "# test entries\n"
      "counter | exec:printf 'from-the-entry\\r\\n'; seq 3 \\| tr 1-3 a-c; sleep 30 | 9600 7E1 | ansi | x-kept=1\n");
  StartTalvern("counter");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 9600 E 7 1")) << tmux_.Capture();
  ASSERT_TRUE(tmux_.WaitFor("from-the-entry")) << tmux_.Capture();
  // These letters appear only if the bar reached the shell as a pipe: seq prints 1 to 3 and tr
  // turns them into a to c.
  EXPECT_TRUE(tmux_.WaitFor("a\nb\nc\n")) << tmux_.Capture();
  const std::string text = Directory();
  EXPECT_NE(text.find("| 9600 7E1 | ansi | last=20"), std::string::npos) << text;
  EXPECT_NE(text.find(" | x-kept=1\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("# test entries\n")) << text;
  Quit();
}

TEST_F(DirectoryE2eTest, AnEntryPickedFromTheListDialsATcpBbs) {
  const int port = FreeTcpPort();
  // The entry board comes first and names a device that does not exist, so the dial succeeds only
  // if Down has moved the choice to bbs.
  WriteDirectory("broken line\nboard | /dev/nonexistent-talvern-tty | 115200 8N1\nbbs | 127.0.0.1:" +
                 std::to_string(port) + " | | ansi\n");
  // The server runs in the background, and the wait holds TALVERN back until the port is
  // listening; otherwise the call could come too early.
  const std::string server = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr SYSTEM:" +
                             Quote("echo welcome-to-the-bbs; sleep 30") + " & " + ShellWaitUntil(ListeningOn(port));
  StartTalvern("", server);
  ExpectStartupScreen();
  tmux_.Keys("M-p");
  ASSERT_TRUE(tmux_.WaitFor("Dialling Directory")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("Line 1 is not an entry")) << tmux_.Capture();
  tmux_.Keys("Down");
  // Waits for the marker to move before Enter is sent, so that the key acts on bbs.
  ASSERT_TRUE(tmux_.WaitFor("> bbs")) << tmux_.Capture();
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("welcome-to-the-bbs")) << tmux_.Capture();
  EXPECT_EQ(tmux_.Capture().find("Dialling Directory"), std::string::npos) << "the list is closed";
  EXPECT_NE(Directory().find("bbs | 127.0.0.1:" + std::to_string(port) + " |  | ansi | last=20"), std::string::npos)
      << Directory();
  EXPECT_TRUE(Directory().starts_with("broken line\n")) << Directory();
  Quit();
}

}  // namespace
}  // namespace talvern::e2e
