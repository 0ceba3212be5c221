// YMODEM and YMODEM-G batches between talvern-xfer and lrzsz's sb/rb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "interop_support.h"

namespace talvern {
namespace {

using namespace testing;

// Builds a batch of files in one directory, lets one program send it and another receive it in a
// second directory, then compares the copies with what was written. Contents are never stored:
// WriteBatch and ExpectBatch both derive them from a file's size, so these records describe a
// whole batch. The fixture notes the start time before each test, which bounds the dates of files
// that arrive without a usable one. The last test sends single files over a line with bit errors
// and judges the outcome by the receiver's log.
struct BatchFile {
  std::string name;
  std::size_t size;
  time_t mtime;
  mode_t mode;
};

// 0 bytes dated 2021, 1 byte dated 2040, 3 MB dated 1975 (no DOS date).
std::vector<BatchFile> ThreeFiles(std::size_t big = 3 << 20) {
  // 2208988800 is above 2147483647, so the second date also needs more than a signed 32-bit time.
  // The space in its name tests the quoting on both command lines.
  return {{"empty.bin", 0, 1609459200, 0644}, {"One Byte", 1, 2208988800, 0640}, {"big.dat", big, 157766400, 0600}};
}

void WriteBatch(const std::string& dir, const std::vector<BatchFile>& files) {
  for (const BatchFile& f : files) {
    // The seed is the size plus one, the same formula as in ExpectBatch; change both together.
    WriteFile(dir + "/" + f.name, TestData(f.size, static_cast<uint32_t>(f.size + 1)));
    ::chmod((dir + "/" + f.name).c_str(), f.mode);
    // Set after the content is written, since writing would move the date to now.
    struct utimbuf t {f.mtime, f.mtime};
    ::utime((dir + "/" + f.name).c_str(), &t);
  }
}

// Each name gets a leading space, so the result can be appended straight to a command.
std::string Names(const std::vector<BatchFile>& files) {
  std::string s;
  for (const BatchFile& f : files) s += " " + Quote(f.name);
  return s;
}

// Every file whole; dates inside 1980..2107 within the 2 s of the DOS form,
// others left at the time of writing.
void ExpectBatch(const std::string& dir, const std::vector<BatchFile>& files, time_t started, bool check_mode) {
  for (const BatchFile& f : files) {
    const std::string path = dir + "/" + f.name;
    EXPECT_EQ(ReadFile(path), TestData(f.size, static_cast<uint32_t>(f.size + 1))) << f.name;
    const time_t m = MtimeOf(path);
    // 315532800 is the start of 1980 in UTC: the 2021 and 2040 files are compared by date, the
    // 1975 one goes to the other branch.
    if (f.mtime >= 315532800) {
      EXPECT_LE(std::llabs(static_cast<long long>(m - f.mtime)), 2) << f.name;
    } else {
      // The 2 s allow for a date rounded down to the DOS form's even seconds.
      EXPECT_GE(m, started - 2) << f.name << ": no garbage date";
    }
    if (check_mode) {
      struct stat st {};
      ::stat(path.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, f.mode) << f.name;
    }
  }
}

class YmodemInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVERN_REQUIRE_PROGRAMS("sb", "rb");
    started_ = std::time(nullptr);
  }
  time_t started_ = 0;
};

TEST_F(YmodemInterop, SbSendsABatchToUs) {
  for (const char* sb : {"sb -q -k", "sb -q"}) {  // 1K and 128-byte blocks
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    // With 128-byte blocks 300000 bytes already take 2344 blocks; 3 MB would take 24576.
    const auto files = ThreeFiles(std::string(sb) == "sb -q" ? 300000 : 3 << 20);
    WriteBatch(out, files);
    const LineResult r = RunLine(tmp, "exec:" + Peer(out, std::string(sb) + Names(files), tmp / "sb.log"),
                                 "exec:" + Xfer(in, "receive -p ymodem --dir .", tmp / "us.log"));
    ASSERT_EQ(r.status, 0) << sb << "\n" << r.log << ReadFile(tmp / "us.log");
    ExpectBatch(in, files, started_, false);
    EXPECT_NE(ReadFile(tmp / "us.log").find("Download complete"), std::string::npos);
  }
}

TEST_F(YmodemInterop, WeSendABatchToRb) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  const auto files = ThreeFiles();
  WriteBatch(out, files);
  const XferResult r = RunXferOnExec(tmp, out, "send -p ymodem" + Names(files), "cd " + Quote(in) + " && rb -q -y");
  ASSERT_EQ(r.status, 0) << r.log;
  // rb applies the mode we send; without it it would make every file 0600.
  ExpectBatch(in, files, started_, true);
  EXPECT_NE(r.log.find("Upload complete"), std::string::npos) << r.log;
}

TEST_F(YmodemInterop, SbToOurStreamingReceiver) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  const auto files = ThreeFiles(1 << 20);
  WriteBatch(out, files);
  // In streaming mode sb's last output is the end-of-batch header, which
  // its exit can flush off its pty before anyone reads it (it waits for no
  // reply): its exit status then tells that the batch ended.
  const XferResult r =
      RunXferOnExec(tmp, in, "receive -p ymodem-g --dir .", "cd " + Quote(out) + " && sb -q -k" + Names(files));
  ASSERT_EQ(r.status, 0) << r.log;
  ExpectBatch(in, files, started_, false);
}

// The fallback shows in its result: a streaming send to a plain rb must still end with status 0
// and whole files.
TEST_F(YmodemInterop, OurStreamingSenderFallsBackForRb) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  const auto files = ThreeFiles(1 << 20);
  WriteBatch(out, files);
  const XferResult r =
      RunXferOnExec(tmp, out, "send -p ymodem-g" + Names(files), "cd " + Quote(in) + " && rb -q -y");
  ASSERT_EQ(r.status, 0) << r.log;
  ExpectBatch(in, files, started_, true);
}

TEST_F(YmodemInterop, BitErrorsNeverDeliverADamagedFile) {
  std::vector<std::thread> runs;
  // One slot per seed, sized before the threads start, so no run moves another's entry.
  std::vector<std::string> problems(20);
  int delivered = 0;
  std::mutex m;
  for (int seed = 1; seed <= 20; ++seed) {
    // The seed is captured by value because the loop changes it while threads run; what is
    // captured by reference outlives them through the join.
    runs.emplace_back([&, seed] {
      TempDir tmp;
      const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
      const std::string data = TestData(5000, static_cast<uint32_t>(seed + 100));
      WriteFile(out + "/f", data);
      // The status is ignored, since a transfer that fails and says so is an acceptable outcome
      // here.
      RunLine(tmp, "exec:" + Xfer(out, "send -p ymodem f", tmp / "tx.log"),
              "exec:" + Xfer(in, "receive -p ymodem --dir .", tmp / "rx.log"),
              "--bit-errors 0.0001 --seed " + std::to_string(seed), 200);
      const std::string rx_log = ReadFile(tmp / "rx.log");
      // Taken only after the transfer, so the runs overlap and just the tallying is serialized.
      std::lock_guard lock(m);
      // Either message claims a complete file, so either one obliges the content to match.
      if (rx_log.find("received ./f") != std::string::npos || rx_log.find("Download complete") != std::string::npos) {
        if (ReadFile(in + "/f") != data) problems[seed - 1] = "damaged file reported complete";
        ++delivered;
      } else if (rx_log.find("Download failed: ") == std::string::npos) {
        problems[seed - 1] = "no clear outcome: " + rx_log;
      }
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(problems[i], "") << "seed " << i + 1;
  // Without this floor a receiver that reported failure every time would pass.
  EXPECT_GE(delivered, 10);
}

}  // namespace
}  // namespace talvern
