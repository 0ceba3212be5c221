// lrzsz on a pty, as users run it: through talvern-xfer's own exec: line
// (lrzsz's messages then come down the line too) and through a pty bridge.
#include <gtest/gtest.h>

#include "interop_support.h"

namespace talvern {
namespace {

using namespace testing;

const std::size_t kSizes[] = {0, 1, 1025, 300001};

class PtyPeerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVERN_REQUIRE_PROGRAMS("sx", "sb", "timeout");
  }
};

// What an XMODEM receiver stores: the data, then 0x1A up to whole blocks.
void ExpectPadded(const std::string& got, const std::string& data, const std::string& what) {
  ASSERT_GE(got.size(), data.size()) << what;
  EXPECT_EQ(got.substr(0, data.size()), data) << what;
  EXPECT_EQ(got.size() % 128, 0u) << what;
  EXPECT_EQ(got.find_first_not_of('\x1A', data.size()), std::string::npos) << what;
}

TEST_F(PtyPeerInterop, SxSendsThroughExecAndABridge) {
  for (std::size_t size : kSizes) {
    for (bool bridge : {false, true}) {
      TempDir tmp;
      const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
      const std::string data = TestData(size, static_cast<uint32_t>(size + 3));
      WriteFile(out + "/f", data);
      const std::string what = std::to_string(size) + (bridge ? " bridge" : " exec");
      if (bridge) {
        const LineResult r = RunLine(tmp, "exec:" + Peer(out, "sx -k f", tmp / "sx.log"),
                                     "exec:" + Xfer(in, "receive -p xmodem-1k f", tmp / "us.log"));
        ASSERT_EQ(r.status, 0) << what << "\n" << r.log << ReadFile(tmp / "us.log");
      } else {
        const XferResult r = RunXferOnExec(tmp, in, "receive -p xmodem-1k f", "cd " + Quote(out) + " && sx -k f");
        ASSERT_EQ(r.status, 0) << what << "\n" << r.log;
        EXPECT_NE(r.log.find("Download complete"), std::string::npos) << r.log;
      }
      ExpectPadded(ReadFile(in + "/f"), data, what);
    }
  }
}

TEST_F(PtyPeerInterop, SbSendsABatchThroughExecAndABridge) {
  for (bool bridge : {false, true}) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    std::string names;
    for (std::size_t size : kSizes) {
      const std::string name = "f" + std::to_string(size);
      WriteFile(out + "/" + name, TestData(size, static_cast<uint32_t>(size + 5)));
      names += " " + name;
    }
    if (bridge) {
      const LineResult r = RunLine(tmp, "exec:" + Peer(out, "sb -k" + names, tmp / "sb.log"),
                                   "exec:" + Xfer(in, "receive -p ymodem --dir .", tmp / "us.log"));
      ASSERT_EQ(r.status, 0) << r.log << ReadFile(tmp / "us.log");
    } else {
      const XferResult r = RunXferOnExec(tmp, in, "receive -p ymodem --dir .", "cd " + Quote(out) + " && sb -k" + names);
      ASSERT_EQ(r.status, 0) << r.log;
    }
    for (std::size_t size : kSizes) {
      EXPECT_EQ(ReadFile(in + "/f" + std::to_string(size)), TestData(size, static_cast<uint32_t>(size + 5)))
          << size << (bridge ? " bridge" : " exec");
    }
  }
}

// Our sends to rx and rb on a pty: complete every time, also when the
// receiver's exit flushed its last ACK away (its exit status then tells).
TEST_F(PtyPeerInterop, WeSendToRxAndRbOnExec) {
  for (std::size_t size : kSizes) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    const std::string data = TestData(size, static_cast<uint32_t>(size + 9));
    WriteFile(out + "/f", data);
    const XferResult x = RunXferOnExec(tmp, out, "send -p xmodem-1k f", "cd " + Quote(in) + " && rx -c f");
    EXPECT_EQ(x.status, 0) << size << "\n" << x.log;
    EXPECT_LT(x.seconds, 30) << size;
    ExpectPadded(ReadFile(in + "/f"), data, "rx " + std::to_string(size));

    const std::string in2 = Make(tmp, "in2");
    const XferResult y = RunXferOnExec(tmp, out, "send -p ymodem f", "cd " + Quote(in2) + " && rb -y");
    EXPECT_EQ(y.status, 0) << size << "\n" << y.log;
    EXPECT_LT(y.seconds, 30) << size;
    EXPECT_EQ(ReadFile(in2 + "/f"), data) << "rb " << size;
  }
}

// A child killed mid-file: the line is dead, and the transfer says so within
// seconds instead of running out its retries.
TEST_F(PtyPeerInterop, ChildKilledMidTransferEndsItPromptlyBothWays) {
  const std::string big = TestData(40 << 20, 17);
  {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    WriteFile(out + "/f", big);
    const XferResult r =
        RunXferOnExec(tmp, out, "send -p ymodem f", "cd " + Quote(in) + " && exec timeout -s KILL 1 rb -y", 60);
    EXPECT_NE(r.status, 0);
    EXPECT_LT(r.seconds, 5) << r.log;
    EXPECT_NE(r.log.find("Line dropped during protocol"), std::string::npos) << r.log;
  }
  {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    WriteFile(out + "/f", big);
    const XferResult r = RunXferOnExec(tmp, in, "receive -p xmodem-1k f",
                                       "cd " + Quote(out) + " && exec timeout -s KILL 1 sx -k f", 60);
    EXPECT_NE(r.status, 0);
    EXPECT_LT(r.seconds, 5) << r.log;
    EXPECT_NE(r.log.find("Line dropped during protocol"), std::string::npos) << r.log;
  }
}

// What a script learns from the exit status and the last line: a far end
// that just ends, a line that cannot be opened, a bad command line and a
// refused file each say so in their own way.
TEST_F(PtyPeerInterop, ExitStatusesTellLineFailuresFromTransferFailures) {
  const struct {
    std::string args;
    std::string peer;
    int status;
    std::string said;
  } cases[] = {
      {"receive -p zmodem", "sleep 1", 3, "Download failed: the far end closed the line"},
      {"receive -p kermit", "sleep 1", 3, "Download failed: the far end closed the line"},
      {"send -p zmodem f", "sleep 1", 3, "Upload failed: the far end closed the line"},
      {"receive -p xmodem f", "sx -q f", 1, "already exists (--overwrite replaces files that exist)"},
      {"receive -p xmodem --wait 3605 f", "true", 2, "--wait takes whole seconds, 1 to 3600"},
      {"receive -p xmodem --retries 0 f", "true", 2, "--retries takes a whole number, 1 to 255"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = Make(tmp, "d");
    WriteFile(dir + "/f", "a file that is there");
    const XferResult r = RunXferOnExec(tmp, dir, c.args, "cd " + Quote(dir) + " && " + c.peer, 60);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.log;
    EXPECT_NE(r.log.find(c.said), std::string::npos) << c.args << "\n" << r.log;
  }
  TempDir tmp;
  const std::string cmd = Quote(Binary("talvern-xfer")) + " receive -p kermit --line /nonexistent/tty 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 3);
}

// A child that exits at once ends before the transfer starts about as often
// as after: many at the same time, and each transfer hears of it.
TEST_F(PtyPeerInterop, AChildThatExitsAtOnceEndsEveryTransfer) {
  TempDir tmp;
  const std::string dir = Make(tmp, "d");
  WriteFile(dir + "/f", "a file that is there");
  const std::string xfer = Quote(Binary("talvern-xfer"));
  const char* modes[] = {"send -p zmodem f", "receive -p zmodem", "send -p ymodem f", "receive -p kermit"};
  constexpr int kCopies = 12;
  std::string script = "cd " + Quote(dir) + " && for i in $(seq 1 " + std::to_string(kCopies) + "); do";
  for (std::size_t m = 0; m < std::size(modes); ++m) {
    script += " (timeout -s KILL 60 " + xfer + " " + modes[m] + " --line exec:true </dev/null >/dev/null 2>&1; echo $? >" +
              Quote(tmp / ("rc" + std::to_string(m) + "-")) + "$i) &";
  }
  script += " done; wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  for (std::size_t m = 0; m < std::size(modes); ++m) {
    int hung = 0, other = 0;
    for (int i = 1; i <= kCopies; ++i) {
      const std::string rc = ReadFile(tmp / ("rc" + std::to_string(m) + "-" + std::to_string(i)));
      if (rc == "137\n") ++hung;
      else if (rc != "3\n") ++other;
    }
    EXPECT_EQ(hung, 0) << modes[m];
    EXPECT_EQ(other, 0) << modes[m];
  }
}

}  // namespace
}  // namespace talvern
