// XMODEM between talvern-xfer and lrzsz's sx/rx through linesim.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "interop_support.h"

namespace talvern {
namespace {

using namespace testing;

// One row drives both directions of the parameterised tests: ours goes to talvern-xfer's -p, the
// option strings are pasted into the sx or rx command line. An empty string leaves that program on
// its defaults.
struct Variant {
  const char* name;
  const char* protocol;  // ours
  const char* sx;        // sx options for sx -> us
  const char* rx;        // rx options for us -> rx
  // The size our sender pads to, checked only when we send. A 129-byte file must arrive as a
  // multiple of 128 in the first two rows, and of 1024 in the last.
  std::size_t our_block;
};

// The first two rows give sx the same options because in XMODEM the receiver's start request picks
// the check; rx has to be told with -c to ask for CRC.
const Variant kVariants[] = {
    {"checksum", "xmodem", "", "", 128},
    {"crc", "xmodem-crc", "", "-c", 128},
    {"1k", "xmodem-1k", "-k", "-c", 1024},
};

// An empty file, then sizes just below, at and just above one short block, one 1K block and 8192
// bytes, which is 64 short blocks or 8 long ones.
const std::size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 8191, 8192, 8193};

// What an XMODEM receiver stores: the data, then only 0x1A up to a whole
// number of blocks.
void ExpectPadded(const std::string& got, const std::string& data, std::size_t block, const std::string& what) {
  // Fatal, because a short file has nothing past data.size() and would pass the padding search
  // below.
  ASSERT_GE(got.size(), data.size()) << what;
  EXPECT_EQ(got.substr(0, data.size()), data) << what;
  EXPECT_EQ(got.size() % block, 0u) << what << " size " << got.size();
  // The bound is the largest block's: one byte sent in a 1K block gives 1024, under 1 + 1024,
  // while a second block of padding would give 2048 and fail.
  EXPECT_LT(got.size(), data.size() + 1024) << what;
  // The search starts behind the data, so a 0x1A within the data is no matter, and a file with no
  // padding also yields npos.
  EXPECT_EQ(got.find_first_not_of('\x1A', data.size()), std::string::npos) << what;
}

class XmodemInterop : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    TALVERN_REQUIRE_PROGRAMS("sx", "rx");
  }
};

TEST_P(XmodemInterop, LrzszSendsToUs) {
  const Variant& v = GetParam();
  for (std::size_t size : kSizes) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    const std::string data = TestData(size, static_cast<uint32_t>(size + 7));
    WriteFile(out + "/f", data);
    // XMODEM carries no file name, so the receiving side has to be given "f" itself.
    const LineResult r = RunLine(tmp, "exec:" + Peer(out, std::string("sx -q ") + v.sx + " f", tmp / "sx.log"),
                                 "exec:" + Xfer(in, std::string("receive -p ") + v.protocol + " f", tmp / "us.log"));
    ASSERT_EQ(r.status, 0) << v.name << " " << size << "\n" << r.log << ReadFile(tmp / "us.log");
    // 128 holds for the 1k row too: 1024 is a multiple of it, so the check passes whichever block
    // size sx chose for the tail.
    ExpectPadded(ReadFile(in + "/f"), data, 128, std::string(v.name) + " " + std::to_string(size));
  }
}

TEST_P(XmodemInterop, WeSendToLrzsz) {
  const Variant& v = GetParam();
  for (std::size_t size : kSizes) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    const std::string data = TestData(size, static_cast<uint32_t>(size + 11));
    WriteFile(out + "/f", data);
    const XferResult r = RunXferOnExec(tmp, out, std::string("send -p ") + v.protocol + " f",
                                       "cd " + Quote(in) + " && rx -q " + v.rx + " f");
    ASSERT_EQ(r.status, 0) << v.name << " " << size << "\n" << r.log;
    ExpectPadded(ReadFile(in + "/f"), data, v.our_block, std::string(v.name) + " " + std::to_string(size));
    EXPECT_NE(r.log.find("Upload complete"), std::string::npos) << r.log;
  }
}

// The names are C strings, so one side is made a std::string to compare text; two bare pointers
// would compare addresses.
INSTANTIATE_TEST_SUITE_P(Variants, XmodemInterop, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name == std::string("1k") ? "OneK" : info.param.name); });

TEST(XmodemInteropLarge, ThreeMegabytesBothWays) {
  TALVERN_REQUIRE_PROGRAMS("sx");
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  // 3 << 20 is 3145728 bytes, or 3072 blocks of 1K: the block number, one byte on the wire, wraps
  // round twelve times when we send.
  const std::string data = TestData(3 << 20, 3);
  WriteFile(out + "/f", data);
  LineResult r = RunLine(tmp, "exec:" + Peer(out, "sx -q -k f", tmp / "sx.log"),
                         "exec:" + Xfer(in, "receive -p xmodem-1k f", tmp / "us.log"));
  ASSERT_EQ(r.status, 0) << r.log << ReadFile(tmp / "us.log");
  ExpectPadded(ReadFile(in + "/f"), data, 128, "sx -k 3 MB");
  const std::string back = Make(tmp, "back");
  const XferResult x = RunXferOnExec(tmp, out, "send -p xmodem-1k f", "cd " + Quote(back) + " && rx -q -c f");
  ASSERT_EQ(x.status, 0) << x.log;
  ExpectPadded(ReadFile(back + "/f"), data, 1024, "rx 3 MB");
}

TEST(XmodemInteropFailures, SilentReceiverTimesOut) {
  TempDir tmp;
  const std::string out = Make(tmp, "out");
  WriteFile(out + "/f", "data");
  const auto start = std::chrono::steady_clock::now();
  // The far side swallows all it is sent and answers nothing, so no start request ever comes.
  const LineResult r = RunLine(tmp, "exec:" + Xfer(out, "send -p xmodem-crc --wait 1 --retries 3 f", tmp / "us.log"),
                               "socket:exec cat >/dev/null", "--grace 2");
  EXPECT_NE(r.status, 0);
  // A non-zero status fits every failure; the log line shows that it was the time-out.
  EXPECT_NE(ReadFile(tmp / "us.log").find("Upload failed: Timed out waiting for data"), std::string::npos)
      << ReadFile(tmp / "us.log");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// lrzsz interrupted mid-file cancels; we must end promptly, keeping the part.
TEST(XmodemInteropFailures, CancelMidFileBothWays) {
  TALVERN_REQUIRE_PROGRAMS("sx");
  // At 57600 baud and ten bits a byte, 1048576 bytes take about three minutes, so the signal after
  // 1.5 seconds falls well inside the file.
  const std::string data = TestData(1 << 20, 5);
  {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    WriteFile(out + "/f", data);
    const auto start = std::chrono::steady_clock::now();
    // sx's cancel is its last output, which its exit may flush off its pty:
    // then the hang-up that follows, as over a remote shell, ends it.
    const LineResult r =
        RunLine(tmp, "exec:" + Peer(out, "timeout -s TERM 1.5 sx -q -k f", tmp / "sx.log"),
                "exec:" + Xfer(in, "receive -p xmodem-1k f", tmp / "us.log"), "--baud 57600 --hangup");
    EXPECT_NE(r.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << r.log;
    const std::string log = ReadFile(tmp / "us.log");
    EXPECT_NE(log.find("Download failed"), std::string::npos) << log;
    // The part must be an exact prefix of the data, neither empty nor whole: a damaged, repeated
    // or padded block in it would break the comparison.
    const std::string part = ReadFile(in + "/f");
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), data.size());
    EXPECT_EQ(part, data.substr(0, part.size()));
  }
  {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    WriteFile(out + "/f", data);
    const auto start = std::chrono::steady_clock::now();
    // Here timeout wraps our own program, so the TERM signal reaches the sender under test.
    const std::string us = "timeout -s TERM 1.5 " + Quote(Binary("talvern-xfer")) + " send -p xmodem-1k f";
    // rx may take a cancel that lands right behind a block for line noise
    // and end only after its own retries: our end is what must be prompt.
    const LineResult r = RunLine(tmp, "exec:" + Peer(out, us, tmp / "us.log"),
                                 "exec:" + Peer(in, "rx -q -c f", tmp / "rx.log"), "--baud 57600 --grace 3");
    EXPECT_NE(r.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12)) << r.log;
    // 124 shows that the time limit stopped the sender; had it failed earlier by itself, timeout
    // would have passed on its own status.
    EXPECT_NE(r.log.find("a exited 124,"), std::string::npos) << r.log;  // timeout's status
    EXPECT_NE(ReadFile(tmp / "us.log").find("Upload failed: Cancel requested"), std::string::npos)
        << ReadFile(tmp / "us.log");
  }
}

// Through a line with bit errors or lost bytes: the file arrives whole or the
// transfer fails, never a damaged file reported as received.
TEST(XmodemInteropFaults, DamagedLineNeverDeliversADamagedFile) {
  struct Fault {
    const char* name;
    const char* options;
  } faults[] = {{"bit errors", "--bit-errors 0.0001"}, {"dropped bytes", "--drop 0.0002"}};
  for (const Fault& f : faults) {
    std::vector<std::thread> runs;
    // Sized before the threads start, so each run writes its own slot, seed - 1, and the vector
    // never moves under them.
    std::vector<std::string> problems(20);
    int delivered = 0;
    std::mutex m;
    for (int seed = 1; seed <= 20; ++seed) {
      // The seed is copied since the loop goes on changing it; the rest is taken by reference and
      // stays alive until the joins below.
      runs.emplace_back([&, seed] {
        TempDir tmp;
        const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
        // The seed picks the data as well as the line's faults, so the number in a failure message
        // names the run to repeat.
        const std::string data = TestData(6000, static_cast<uint32_t>(seed));
        WriteFile(out + "/f", data);
        const LineResult r =
            RunLine(tmp, "exec:" + Xfer(out, "send -p xmodem-1k f", tmp / "tx.log"),
                    "exec:" + Xfer(in, "receive -p xmodem-1k f", tmp / "rx.log"),
                    std::string(f.options) + " --seed " + std::to_string(seed), 200);
        const std::string rx_log = ReadFile(tmp / "rx.log");
        // The receiver's own verdict decides, not the exit status: a failed transfer is an allowed
        // outcome here, a false success is not.
        const bool received = rx_log.find("Download complete") != std::string::npos;
        // Taken only after the transfer has ended, so the twenty runs overlap and just the
        // bookkeeping is serial.
        std::lock_guard lock(m);
        if (received) {
          ++delivered;
          // A sender that fell back to 128-byte blocks pads to 128.
          const std::string got = ReadFile(in + "/f");
          // 6000 bytes arrive as 6144 in six 1K blocks, or as 6016 if the last 880 go in seven
          // short ones; both are multiples of 128.
          if (got.size() < data.size() || got.compare(0, data.size(), data) != 0 ||
              got.find_first_not_of('\x1A', data.size()) != std::string::npos || got.size() % 128 != 0) {
            problems[seed - 1] = "damaged file reported complete";
          }
        } else if (rx_log.find("Download failed: ") == std::string::npos) {
          // A receiver that logged neither outcome, for instance because it was cut off, counts as
          // a problem too.
          problems[seed - 1] = "no clear outcome: " + rx_log + r.log;
        }
      });
    }
    // All threads must be done before the results are read without the lock and the locals they
    // refer to go away.
    for (auto& t : runs) t.join();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(problems[i], "") << f.name << " seed " << i + 1;
    // The faults are rare enough for most runs to get through.
    EXPECT_GE(delivered, 10) << f.name;
  }
}

}  // namespace
}  // namespace talvern
