// What the far end says right after a transfer reaches the screen at once:
// a BBS reached through the virtual modem whose sz or sb is aborted (sz with
// megabytes of its stream still in the connection's buffers), and one whose
// sz ends with its shell's words right behind the closing "OO".
#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

// The count after "Bytes recvd :" on the screen (shown in K from a
// million on), -1 when not shown.
long BytesReceived(const std::string& screen) {
  const auto at = screen.find("Bytes recvd :");
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const long n = std::strtol(screen.c_str() + at + 13, &end, 10);
  return *end == 'K' ? n * 1024 : n;
}

class TextAfterTransferE2eTest : public TalvernE2eTest {
 protected:
  // Dials a BBS whose sb sends `size` bytes of zeros, takes them with menu
  // download `choice` and aborts once some have come.
  void AbortAnSbDownload(std::uintmax_t size, const char* choice, double cancel_wait) {
    std::ofstream(InDir("huge.bin")).close();
    fs::resize_file(InDir("huge.bin"), size);
    DialServer("sleep 1; sb huge.bin 2>sb.log; echo after-the-transfer-$?; sleep 30");
    tmux_.Keys("PageDown");
    ASSERT_TRUE(tmux_.WaitFor("Select Download Protocol")) << tmux_.Capture();
    tmux_.Keys(choice);
    ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return BytesReceived(s) > 100000; }, 60))
        << tmux_.Capture();
    tmux_.Keys("C-PageUp");
    ASSERT_TRUE(tmux_.WaitFor("Download failed: Cancel requested", cancel_wait)) << tmux_.Capture();
    tmux_.Keys("Space");
  }
};

TEST_F(TextAfterTransferE2eTest, AnAbortedDownloadThroughTheModemLeavesTheBbsTextOnTheScreen) {
  // Zeros on a sparse file: sz streams far faster than the abort comes.
  std::ofstream(InDir("huge.bin")).close();
  fs::resize_file(InDir("huge.bin"), std::uintmax_t{1} << 30);
  DialServer("sleep 1; sz huge.bin 2>sz.log; echo after-the-transfer-$?; sleep 30");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return BytesReceived(s) > (1 << 20); }, 60))
      << tmux_.Capture();
  tmux_.Keys("C-PageUp");
  ASSERT_TRUE(tmux_.WaitFor("Download failed: Cancel requested", 20)) << tmux_.Capture();
  tmux_.Keys("Space");
  EXPECT_TRUE(tmux_.WaitFor("after-the-transfer-", 5)) << tmux_.Capture() << ReadFile(InDir("sz.log")).substr(0, 2000);
  Quit();
}

// YMODEM from the menu: sb answers the cancel with its own and its shell
// speaks at once.
TEST_F(TextAfterTransferE2eTest, AnAbortedYmodemDownloadThroughTheModemLeavesTheBbsTextOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(AbortAnSbDownload(std::uintmax_t{1} << 30, "3", 20));
  EXPECT_TRUE(tmux_.WaitFor("after-the-transfer-", 5)) << tmux_.Capture();
  Quit();
}

// YMODEM-G: sb on a line that is no terminal never reads while it streams,
// so it goes on to the file's end after our cancel. The rest of its stream
// is dropped, the cancel said again at its EOT ends it, and its shell
// speaks on a clean screen.
TEST_F(TextAfterTransferE2eTest, AnAbortedYmodemGDownloadThroughTheModemDrawsNoneOfTheRestOfTheStream) {
  ASSERT_NO_FATAL_FAILURE(AbortAnSbDownload(std::uintmax_t{16} << 20, "4", 120));
  ASSERT_TRUE(tmux_.WaitFor("after-the-transfer-", 30)) << tmux_.Capture();
  // The file is zeros: any of its blocks drawn would show as their framing
  // bytes, the block numbers and their complements, among the blanks.
  const std::string screen = tmux_.Capture();
  const auto text_at = screen.find("after-the-transfer-");
  const auto greeting_at = screen.find("greeting-from-the-server");
  ASSERT_NE(greeting_at, std::string::npos) << screen;
  std::string between = screen.substr(greeting_at + 24, text_at - greeting_at - 24);
  between.erase(std::remove_if(between.begin(), between.end(), [](char c) { return c == ' ' || c == '\n'; }),
                between.end());
  EXPECT_EQ(between, "") << screen;
  Quit();
}

// Kermit on an exec: line, as a remote shell runs it: the window of long
// packets already on its way when the sender hears our error packet is
// dropped, and the shell's words after it show.
class KermitAbortE2eTest : public TalvernE2eTest {
 protected:
  void AbortADownloadFrom(const std::string& sender) {
    std::ofstream(InDir("huge.bin")).close();
    fs::resize_file(InDir("huge.bin"), std::uintmax_t{1} << 30);
    StartTalvern(Quote("--com1=exec:" + sender + " 2>k.log; echo after-the-transfer-$?; sleep 30"));
    ASSERT_TRUE(tmux_.WaitFor("COM1 opened")) << tmux_.Capture();
    tmux_.Keys("PageDown");
    ASSERT_TRUE(tmux_.WaitFor("Select Download Protocol")) << tmux_.Capture();
    tmux_.Keys("6");
    ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return BytesReceived(s) > 100000; }, 60))
        << tmux_.Capture();
    tmux_.Keys("C-PageUp");
    ASSERT_TRUE(tmux_.WaitFor("Download failed", 20)) << tmux_.Capture();
    tmux_.Keys("Space");
    EXPECT_TRUE(tmux_.WaitFor("after-the-transfer-", 10)) << tmux_.Capture();
    // The file is zeros: its packets carry runs of '~' repeat prefixes.
    EXPECT_EQ(tmux_.Capture().find('~'), std::string::npos) << tmux_.Capture();
    Quit();
  }
};

TEST_F(KermitAbortE2eTest, FromGKermit) { AbortADownloadFrom("gkermit -i -s huge.bin"); }
TEST_F(KermitAbortE2eTest, FromCKermit) { AbortADownloadFrom("kermit -i -s huge.bin"); }

TEST_F(TextAfterTransferE2eTest, TheShellsWordsRightBehindAFinishedDownloadAreShown) {
  std::ofstream(InDir("small.bin"), std::ios::binary) << std::string(5000, 'z');
  DialServer("sleep 1; sz small.bin 2>/dev/null; echo after-the-transfer-$?; sleep 30");
  ASSERT_TRUE(tmux_.WaitFor("Download complete", 30)) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("after-the-transfer-0", 5)) << tmux_.Capture();
  Quit();
}

}  // namespace
}  // namespace talvern::e2e
