// ZMODEM from the terminal's PgUp/PgDn menus, with lrzsz run by a shell at
// the far end of an exec: line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "talvern_e2e_fixture.h"
#include "tmux_session.h"

namespace talvern::e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Random(std::size_t n, uint32_t x) {
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

// Shell words for the far end: wait until the test has made the choice (the
// file go appears), since a peer that announces itself earlier has the
// terminal start ZMODEM on its own.
constexpr const char* kAfterTheChoice = "until [ -e ../go ]; do sleep 0.05; done; ";

class ZmodemE2e : public ::testing::Test {
 protected:
  ZmodemE2e() : tmux_(::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    fs::create_directory(In("far"));
  }
  std::string In(const std::string& name) const { return tmux_.dir() + "/" + name; }

  // TALVERN at 115200 baud with COM1 on `far_command` run by a shell in far/;
  // with `pace_baud`, through linesim at that rate, so that a window's
  // progress can be seen however fast the build.
  void Start(const std::string& far_command, int pace_baud = 0) {
    if (Shell("command -v sz rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    std::ofstream(In("fast.dat"), std::ios::binary)
        << std::string("\x74\x76\x00\x00\xC2\x01\x00\x00\x08\x01\x00\x00\x0A\x00\x77\x00", 16);
    std::ofstream(In("far.sh")) << "cd far && " << far_command << " 2>../far.log; sleep 60\n";
    std::string line = "exec:sh " + In("far.sh"), paced;
    if (pace_baud > 0) {
      paced = Quote(std::string(TALVERN_BINARY_DIR) + "/linesim") + " --baud " + std::to_string(pace_baud) +
              " --timeout 100 " + Quote("exec:socat STDIO PTY,link=" + In("tty0") + ",rawer") + " " + Quote(line) +
              " 2>linesim.log & " + ShellWaitUntil("[ -e tty0 ]") + " ";
      line = In("tty0");
    }
    const std::string script = "cd " + Quote(tmux_.dir()) + "; " + paced + Quote(TalvernBinary()) + " " +
                               Quote("--com1=" + line) + " fast.dat; exec sleep 300";
    ASSERT_TRUE(tmux_.Start("sh -c " + Quote(script)));
    ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  }
  void Choose(const char* key, const char* title) {
    tmux_.Keys(key);
    ASSERT_TRUE(tmux_.WaitFor(title)) << tmux_.Capture();
    tmux_.Keys("5");
  }

  TmuxSession tmux_;
};

TEST_F(ZmodemE2e, PgDnReceivesABatchFromSz) {
  const std::string big = Random(1 << 20, 7), small = Random(3000, 9);
  std::ofstream(In("far/big.bin"), std::ios::binary) << big;
  std::ofstream(In("far/Small.Txt"), std::ios::binary) << small;
  // sz waits for the menu's choice: a sender that speaks first would start
  // the download by itself.
  Start(std::string(kAfterTheChoice) + "sz -q big.bin Small.Txt", 2000000);
  if (IsSkipped()) return;
  Choose("PageDown", "Select Download Protocol");
  std::ofstream(In("go")) << "";
  // The receive window's count moves while the big file streams.
  std::set<std::string> counts;
  const std::regex recvd("Bytes recvd : *([0-9]+)");
  ASSERT_TRUE(tmux_.WaitUntil(
      [&](const std::string& screen) {
        std::smatch m;
        if (std::regex_search(screen, m, recvd) && m[1] != "0" && m[1] != std::to_string(big.size()) &&
            screen.find("BIG.BIN") != std::string::npos) {
          counts.insert(m[1]);
        }
        return screen.find("Download complete") != std::string::npos;
      },
      60))
      << tmux_.Capture() << ReadBytes(In("far.log"));
  EXPECT_GE(counts.size(), 2u) << "the progress window updates\n" << tmux_.Capture();
  EXPECT_TRUE(ReadBytes(In("big.bin")) == big);
  EXPECT_TRUE(ReadBytes(In("Small.Txt")) == small);
}

TEST_F(ZmodemE2e, PgUpSendsToRz) {
  const std::string data = Random(200000, 3);
  std::ofstream(In("up.bin"), std::ios::binary) << data;
  Start(std::string(kAfterTheChoice) + "rz -q -y");
  if (IsSkipped()) return;
  Choose("PageUp", "Select Upload Protocol");
  ASSERT_TRUE(tmux_.WaitFor("Enter file to upload:")) << tmux_.Capture();
  tmux_.Type("up.bin\r");
  std::ofstream(In("go")) << "";
  ASSERT_TRUE(tmux_.WaitFor("Upload complete", 60)) << tmux_.Capture() << ReadBytes(In("far.log"));
  EXPECT_TRUE(ReadBytes(In("far/up.bin")) == data);
}

// Throttled by a paced line, the send window's count rises while rz takes
// the file, not only at the end.
TEST_F(ZmodemE2e, PgUpWindowCountsTheBytesAsTheyGo) {
  const std::string data = Random(400000, 5);
  std::ofstream(In("up.bin"), std::ios::binary) << data;
  Start(std::string(kAfterTheChoice) + "rz -q -y", 115200);
  if (IsSkipped()) return;
  Choose("PageUp", "Select Upload Protocol");
  ASSERT_TRUE(tmux_.WaitFor("Enter file to upload:")) << tmux_.Capture();
  tmux_.Type("up.bin\r");
  std::ofstream(In("go")) << "";
  std::set<long> counts;
  const std::regex sent("Bytes sent  : *([0-9]+)");
  EXPECT_TRUE(tmux_.WaitUntil(
      [&](const std::string& screen) {
        std::smatch m;
        if (std::regex_search(screen, m, sent)) {
          const long n = std::stol(m[1]);
          if (n > 0 && n < static_cast<long>(data.size())) counts.insert(n);
        }
        return counts.size() >= 3;
      },
      60))
      << tmux_.Capture() << ReadBytes(In("far.log"));
  tmux_.Keys("C-PageDown");
  EXPECT_TRUE(tmux_.WaitFor("Upload failed: ", 30)) << tmux_.Capture();
}

}  // namespace
}  // namespace talvern::e2e
