// ZMODEM batches between talvern-xfer and lrzsz's sz/rz, each peer on a pty
// as users run it: behind our exec: line, and across a socat pty bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "../interop_support.h"

namespace talvern {
namespace {

using namespace testing;

// Exec has talvern-xfer start the peer itself through --line, so our exit status can be seen;
// Bridge has socat start both programs, each on its own pty.
enum class Link { Exec, Bridge };
const char* Name(Link l) { return l == Link::Exec ? "exec line" : "pty bridge"; }

struct Outcome {
  bool ok = false;  // talvern-xfer said complete (and exited 0 where we see it)
  // Our stderr first, then the peer's after a "--- peer:" marker, ready to print when a check
  // fails.
  std::string log;
  // Wall-clock time of the whole command, process start-up and shutdown included.
  double seconds = 0;
};

// Wraps a command in an executable script, because socat's EXEC: address is not run by a shell and
// could not carry the quotes, && and redirections. The path goes unquoted into that address, so it
// must hold no spaces, commas or colons.
std::string Script(const TempDir& tmp, const std::string& name, const std::string& command) {
  const std::string path = tmp / name;
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before anything runs it.
  std::ofstream(path) << "#!/bin/sh\n" << command << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// talvern-xfer (`ours`: its arguments after the verb, run in `our_dir`)
// against an lrzsz command run in `peer_dir`.
Outcome Transfer(const TempDir& tmp, Link link, const std::string& ours, const std::string& our_dir,
                 const std::string& peer, const std::string& peer_dir, int timeout_s = 120) {
  // The log names are fixed and stderr is appended to them, so each transfer needs its own
  // TempDir; an earlier "complete" line would otherwise count for a later run.
  const std::string us_log = tmp / "us.log", peer_log = tmp / "peer.log";
  // stderr goes to a file because the pty carries the protocol. The exec makes the peer replace
  // the shell.
  const std::string peer_cmd = "cd " + Quote(peer_dir) + " && exec " + peer + " 2>>" + Quote(peer_log);
  std::string cmd;
  if (link == Link::Exec) {
    // `ours` is pasted in unquoted, so callers quote file names themselves, while the whole peer
    // command is quoted once more to stay a single --line argument. A run that hits the timeout
    // gives a non-zero status.
    cmd = "cd " + Quote(our_dir) + " && timeout " + std::to_string(timeout_s) + " " + Quote(Binary("talvern-xfer")) +
          " " + ours + " --line " + Quote("exec:" + peer_cmd) + " 2>>" + Quote(us_log);
  } else {
    const std::string a = Script(tmp, "ours.sh", Xfer(our_dir, ours, us_log));
    const std::string b = Script(tmp, "peer.sh", peer_cmd);
    // raw and echo=0 keep the terminals from altering or echoing protocol bytes; setsid and ctty
    // give each program a controlling terminal. After one side closes, -t 5 leaves the other
    // direction up to five seconds to finish.
    cmd = "timeout " + std::to_string(timeout_s) + " socat -t 5 EXEC:" + a + ",pty,raw,echo=0,setsid,ctty EXEC:" + b +
          ",pty,raw,echo=0,setsid,ctty 2>>" + Quote(tmp / "socat.log");
  }
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.log = ReadFile(us_log);
  const bool complete =
      o.log.find("Download complete") != std::string::npos || o.log.find("Upload complete") != std::string::npos;
  // Over the bridge rc comes from timeout and socat, not from talvern-xfer, so there the log alone
  // decides.
  o.ok = complete && (link == Link::Bridge || rc == 0);
  o.log += "--- peer:\n" + ReadFile(peer_log);
  return o;
}

struct BatchFile {
  std::string name;
  std::size_t size;
  time_t mtime;
};

// Sizes sit on edges: nothing, one byte, exactly 1024 and 8192, and one past 8192. Each file has a
// different mtime, so mixed-up metadata shows.
std::vector<BatchFile> SmallBatch() {
  return {{"empty", 0, 1609459200},     {"One", 1, 1700000000},        {"Mixed.Case", 1024, 1500000000},
          {"eight.K", 8192, 1400000000}, {"eight.K+1", 8193, 1300000000}};
}

// Lets WriteBatch and ExpectBatch produce the same content without storing it: "One" gives 1 + 3 =
// 4, "eight.K+1" gives 8193 + 9 = 8202.
uint32_t SeedOf(const BatchFile& f) { return static_cast<uint32_t>(f.size + f.name.size()); }

void WriteBatch(const std::string& dir, const std::vector<BatchFile>& files) {
  for (const BatchFile& f : files) {
    const std::string path = dir + "/" + f.name;
    WriteFile(path, TestData(f.size, SeedOf(f)));
    // Set after the write, which would otherwise move the mtime to now.
    struct utimbuf t {f.mtime, f.mtime};
    ::utime(path.c_str(), &t);
  }
}

// Every name gets a leading space, so the result can be appended straight to a command.
std::string Names(const std::vector<BatchFile>& files) {
  std::string s;
  for (const BatchFile& f : files) s += " " + Quote(f.name);
  return s;
}

void ExpectBatch(const std::string& dir, const std::vector<BatchFile>& files, const std::string& what) {
  for (const BatchFile& f : files) {
    const std::string path = dir + "/" + f.name;
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(FileExists(path)) << what << ": " << f.name << " (name and case kept)";
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure message.
    EXPECT_TRUE(ReadFile(path) == TestData(f.size, SeedOf(f))) << what << ": " << f.name;
    EXPECT_LE(std::llabs(static_cast<long long>(MtimeOf(path) - f.mtime)), 2) << what << ": " << f.name;
  }
}

class ZmodemInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVERN_REQUIRE_PROGRAMS("sz", "rz", "socat");
  }
};

TEST_F(ZmodemInterop, SzSendsABatchToUs) {
  for (Link link : {Link::Exec, Link::Bridge}) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    auto files = SmallBatch();
    // The one big file of the suite.
    if (link == Link::Exec) files.push_back({"big.dat", 30u << 20, 1234567890});
    WriteBatch(out, files);
    // The limit is double the default, since the exec round also carries 30u << 20 = 31,457,280
    // bytes.
    const Outcome o = Transfer(tmp, link, "receive -p zmodem --dir .", in, "sz -q" + Names(files), out, 240);
    ASSERT_TRUE(o.ok) << Name(link) << "\n" << o.log;
    ExpectBatch(in, files, Name(link));
  }
}

TEST_F(ZmodemInterop, WeSendABatchToRz) {
  for (Link link : {Link::Exec, Link::Bridge}) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    const auto files = SmallBatch();
    WriteBatch(out, files);
    ::chmod((out + "/One").c_str(), 0640);
    const Outcome o = Transfer(tmp, link, "send -p zmodem" + Names(files), out, "rz -q -y", in);
    ASSERT_TRUE(o.ok) << Name(link) << "\n" << o.log;
    ExpectBatch(in, files, Name(link));
    struct stat st {};
    ::stat((in + "/One").c_str(), &st);
    // The mask drops the file-type bits. Under the common umask 022 a new file would get 0644, so
    // 0640 points to the mode having been sent.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "rz applies the mode we send";
  }
}

// sz's options: CRC-16 headers, a window acknowledged by ZCRCQ, ZCRCW frames,
// every control byte escaped.
TEST_F(ZmodemInterop, EverySzModeReachesUs) {
  for (const char* mode : {"-o", "-w 4096", "-l 1024", "-e"}) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    // Long enough for every mode to repeat its cycle: about 49 windows of 4096 bytes, or 196
    // frames of 1024.
    const std::string data = TestData(200000, 7);
    WriteFile(out + "/f", data);
    const Outcome o =
        Transfer(tmp, Link::Exec, "receive -p zmodem --dir .", in, std::string("sz -q ") + mode + " f", out);
    ASSERT_TRUE(o.ok) << mode << "\n" << o.log;
    EXPECT_TRUE(ReadFile(in + "/f") == data) << mode;
  }
}

// rz -e drops every control byte that arrives unescaped; files made of them
// must neither stall nor change.
TEST_F(ZmodemInterop, RzWithEscapedControls) {
  // 0x18 is ZMODEM's own escape byte, so "cans" needs every byte escaped and doubles to at least
  // 131072 bytes on the line.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {{"all", TestData(100000, 3)}, {"cans", std::string(65536, '\x18')}, {"nuls", std::string(65536, '\0')}};
  for (Link link : {Link::Exec, Link::Bridge}) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    std::string names;
    for (const Case& c : cases) {
      WriteFile(out + "/" + c.name, c.data);
      names += std::string(" ") + c.name;
    }
    const Outcome o = Transfer(tmp, link, "send -p zmodem" + names, out, "rz -q -y -e", in, 60);
    ASSERT_TRUE(o.ok) << Name(link) << "\n" << o.log;
    for (const Case& c : cases) EXPECT_TRUE(ReadFile(in + "/" + c.name) == c.data) << Name(link) << " " << c.name;
  }
}

TEST_F(ZmodemInterop, SzResumesAPartialFile) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  const std::string data = TestData(300000, 9);
  WriteFile(out + "/r.bin", data);
  // The partial file is an exact prefix, leaving 100000 bytes to fetch.
  WriteFile(in + "/r.bin", data.substr(0, 200000));
  // linesim (sz on its pty) counts what crosses the line.
  const LineResult r = RunLine(tmp, "exec:" + Peer(out, "sz -q -r r.bin", tmp / "sz.log"),
                               "exec:" + Xfer(in, "receive -p zmodem --dir . --resume", tmp / "us.log"));
  ASSERT_EQ(r.status, 0) << r.log << ReadFile(tmp / "us.log");
  EXPECT_TRUE(ReadFile(in + "/r.bin") == data);
  const auto at = r.log.find("a->b ");
  ASSERT_NE(at, std::string::npos) << r.log;
  // "a->b " is five characters long, and sz is side a. The limit leaves 20000 bytes for escapes
  // and framing above the missing 100000, while resending everything would take at least 300000.
  EXPECT_LT(std::stol(r.log.substr(at + 5)), 120000) << "only the missing part crosses the line\n" << r.log;
}

TEST_F(ZmodemInterop, ASmallFirstFileIsQuickBothWays) {
  for (Link link : {Link::Exec, Link::Bridge}) {
    for (bool send : {false, true}) {
      TempDir tmp;
      const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
      const std::string data = TestData(512, 5);
      WriteFile(out + "/s", data);
      const Outcome o = send ? Transfer(tmp, link, "send -p zmodem s", out, "rz -q -y", in)
                             : Transfer(tmp, link, "receive -p zmodem --dir .", in, "sz -q s", out);
      ASSERT_TRUE(o.ok) << Name(link) << "\n" << o.log;
      EXPECT_TRUE(ReadFile(in + "/s") == data);
      // Over the bridge this includes socat's shutdown, so a side that lingers after the other has
      // closed counts too.
      EXPECT_LT(o.seconds, 2.0) << Name(link) << (send ? " to rz" : " from sz") << ": no time-out on the way";
    }
  }
}

// Through linesim's faults both ways: every run ends with identical files or
// a clear failure, never a damaged file reported complete.
TEST_F(ZmodemInterop, LineDamageNeverDeliversADamagedFile) {
  struct Fault {
    const char* options;
  } faults[] = {{"--bit-errors 0.00002"}, {"--drop 0.0002"}};
  std::vector<std::thread> runs;
  // One slot per run, sized before the threads start: f = 1 with seed 3 uses slot 22, which the
  // final loop turns back into fault 1, seed 3.
  std::vector<std::string> problems(40);
  int delivered = 0;
  std::mutex m;
  for (int f = 0; f < 2; ++f) {
    for (int seed = 1; seed <= 20; ++seed) {
      // f and seed are copied because the loops change them; everything else is shared by
      // reference and must outlive the threads.
      runs.emplace_back([&, f, seed] {
        TempDir tmp;
        const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
        const std::string data = TestData(60000, static_cast<uint32_t>(seed + 200));
        WriteFile(out + "/f", data);
        const LineResult r =
            RunLine(tmp, "exec:" + Xfer(out, "send -p zmodem f", tmp / "tx.log"),
                    "exec:" + Xfer(in, "receive -p zmodem --dir .", tmp / "rx.log"),
                    std::string(faults[f].options) + " --seed " + std::to_string(seed), 200);
        const std::string rx_log = ReadFile(tmp / "rx.log");
        // Guards the shared counter; the slow transfer itself runs outside the lock.
        std::lock_guard lock(m);
        std::string& problem = problems[f * 20 + seed - 1];
        if (rx_log.find("received ./f") != std::string::npos) {
          if (ReadFile(in + "/f") != data) problem = "damaged file reported complete";
          ++delivered;
        } else if (rx_log.find("Download failed: ") == std::string::npos) {
          problem = "no clear outcome: " + rx_log + r.log;
        }
      });
    }
  }
  // Must come before the results are read and before the captured locals go away.
  for (auto& t : runs) t.join();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(problems[i], "") << faults[i / 20].options << " seed " << i % 20 + 1;
  // Without this floor, a receiver that failed cleanly every time would pass; at least 30 of the
  // 40 runs must deliver.
  EXPECT_GE(delivered, 30);
}

}  // namespace
}  // namespace talvern
