// ZMODEM auto-start as users meet it: `sz` or `rz` typed in a shell on the
// far side starts the transfer without PgDn or PgUp.
#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

std::string Noise(std::size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

class ZmodemAutoStartE2eTest : public TalvernE2eTest {
 protected:
  // TALVERN at 115200 8N1 on an interactive shell in far/.
  void StartOnAShell() {
    fs::create_directory(InDir("far"));
    std::ofstream(InDir("fast.dat"), std::ios::binary)
        << std::string("\x74\x76\x00\x00\xC2\x01\x00\x00\x08\x01\x00\x00\x0A\x00\x77\x00", 16);
    // The terminal modes a login on a board gives (Enter ends a line), and
    // no line editing, so the shell's output is plain text.
    StartTalvern("--com1=" + Quote("exec:stty sane; cd far && exec bash --norc --noediting -i") + " fast.dat");
    ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  }
};

TEST_F(ZmodemAutoStartE2eTest, SzTypedInTheShellDownloadsByItself) {
  const std::string down = Noise(60000, 7) + "end";
  StartOnAShell();
  std::ofstream(InDir("far/down.bin"), std::ios::binary) << down;
  tmux_.Type("sz down.bin\r");
  EXPECT_TRUE(WaitForContent(InDir("down.bin"), down)) << tmux_.Capture();
  // The terminal is back once F5 opens the options (while the engine runs
  // it takes keys for itself).
  bool back = false;
  for (int i = 0; i < 30 && !back; ++i) {
    tmux_.Keys("F5");
    back = tmux_.WaitFor("Toggle assorted options:", 1);
  }
  EXPECT_TRUE(back) << tmux_.Capture();
}

TEST_F(ZmodemAutoStartE2eTest, RzTypedInTheShellOffersTheUploadPrompt) {
  const std::string up = Noise(30000, 9) + "end";
  std::ofstream(InDir("up.bin"), std::ios::binary) << up;
  StartOnAShell();
  tmux_.Type("rz\r");
  ASSERT_TRUE(tmux_.WaitFor("Enter file to upload:", 30)) << tmux_.Capture();
  tmux_.Type("up.bin\r");
  EXPECT_TRUE(WaitForContent(InDir("far/up.bin"), up)) << tmux_.Capture();
}

TEST_F(ZmodemAutoStartE2eTest, WithAutoStartOffTheOpeningShowsAsText) {
  StartOnAShell();
  tmux_.Keys("F5");
  ASSERT_TRUE(tmux_.WaitFor("Z - ZMODEM auto-start      [On ]")) << tmux_.Capture();
  tmux_.Type("z");
  ASSERT_TRUE(tmux_.WaitFor("Z - ZMODEM auto-start      [Off]")) << tmux_.Capture();
  tmux_.Keys("Escape");
  // A key straight after Esc would make an Alt key of it.
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& screen) { return screen.find("Toggle assorted options:") == std::string::npos; }))
      << tmux_.Capture();
  std::ofstream(InDir("far/down.bin")) << "never sent";
  tmux_.Type("sz down.bin\r");
  ASSERT_TRUE(tmux_.WaitFor("B00000000000000")) << tmux_.Capture();
  EXPECT_EQ(tmux_.Capture().find("Download"), std::string::npos) << tmux_.Capture();
  EXPECT_FALSE(fs::exists(InDir("down.bin")));
  // Cancel sz the way a user would; the shell answers again.
  tmux_.Keys("C-x C-x C-x C-x C-x C-x C-x C-x C-x C-x");
  tmux_.Type("echo $((6*7)) > ../after\r");
  EXPECT_TRUE(WaitForContent(InDir("after"), "42\n")) << tmux_.Capture();
  EXPECT_FALSE(fs::exists(InDir("down.bin")));
}

}  // namespace
}  // namespace talvern::e2e
