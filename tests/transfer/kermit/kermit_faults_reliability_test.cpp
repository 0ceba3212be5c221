// Kermit through linesim's faults beside the peer pair: ours to G-Kermit and
// C-Kermit to ours against C-Kermit to G-Kermit, the same faults and seeds.
// On linesim's ptys every pair streams, so a damaged packet ends the run;
// ours also run with streaming off, as on a line that loses bytes. Every
// run ends with identical files or a clear failure, and ours fail no more
// often than the pair. TALVERN_SOAK_SEEDS sets the seeds (default 1;
// the report's figures are from 20), TALVERN_SOAK_JOBS the runs at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/interop_support.h"

namespace talvern {
namespace {

using namespace testing;

// One kind of line trouble: options goes into linesim's command line ahead of the seed, and name
// labels the table row and the failure messages.
struct Fault {
  const char* name;
  const char* options;
};
const Fault kFaults[] = {{"bits 1e-5", "--bit-errors 0.00001"},
                         {"bits 1e-4", "--bit-errors 0.0001"},
                         {"drops", "--drop 0.0002"},
                         {"stall 20 s", "--stall 30000,20"}};

// The order is shared with kPairNames and with the test's loop, which casts 0 to 4 to a Pair. The
// reference pair has to stay last, since the final check compares the pairs below kReference with
// it.
enum class Pair { OursToGKermit, CKermitToOurs, OursToGKermitAcked, CKermitToOursAcked, CKermitToGKermit };
constexpr int kPairs = 5;
constexpr int kReference = static_cast<int>(Pair::CKermitToGKermit);
// "acked": ours with streaming off, every packet answered.
const char* const kPairNames[kPairs] = {"talvern -> gkermit", "kermit -> talvern", "acked talvern -> gkermit",
                                        "kermit -> acked talvern", "kermit -> gkermit"};

// Unscoped so that an outcome can index the counts directly; kOutcomes is the array size, not a
// result.
enum Outcome { kIdentical, kFailedClearly, kBad, kOutcomes };

// An empty variable counts as unset. strtol stops at the first character that is no digit, so
// "20x" gives 20.
long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// Matches without regard to case because a Kermit receiver may store f.bin as F.BIN. With no match
// the returned path names no existing entry.
std::string StoredFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "f.bin") return e.path().string();
  }
  return dir + "/f.bin";
}

// "linesim: a exited 0, b exited 2, ..." -> the two exit statuses.
bool ExitStatuses(const std::string& log, int& a, int& b) {
  // rfind takes the last such line in the log, and both numbers must parse for the result to
  // count.
  const std::size_t at = log.rfind("linesim: a exited ");
  return at != std::string::npos && std::sscanf(log.c_str() + at, "linesim: a exited %d, b exited %d", &a, &b) == 2;
}

// Runs one transfer in its own temporary directory and judges it by the receiver's exit status and
// the stored bytes. The sender's status does not affect the outcome; detail gets both ends' logs
// and linesim's.
Outcome RunOne(Pair pair, const Fault& f, int seed, std::string& detail) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  // The contents depend on the seed alone, so every pair and fault sends the same bytes for a
  // given seed.
  const std::string data = TestData(100000, static_cast<uint32_t>(seed * 7919));
  WriteFile(out + "/f.bin", data);
  const bool acked = pair == Pair::OursToGKermitAcked || pair == Pair::CKermitToOursAcked;
  const std::string streaming = acked ? " --kermit-streaming off" : "";
  const std::string ours_send = "exec:" + Xfer(out, "send -p kermit" + streaming + " f.bin", tmp / "tx.log");
  const std::string ours_receive = "exec:" + Xfer(in, "receive -p kermit --dir ." + streaming, tmp / "rx.log");
  const std::string ck_send = "exec:" + Peer(out, "kermit -Y -i -s f.bin", tmp / "tx.log");
  const std::string gk_receive = "exec:" + Peer(in, "gkermit -i -r", tmp / "rx.log");
  const bool we_send = pair == Pair::OursToGKermit || pair == Pair::OursToGKermitAcked;
  const bool we_receive = pair == Pair::CKermitToOurs || pair == Pair::CKermitToOursAcked;
  // Side a is the sender and b the receiver in every pair, which is why b's exit status is the
  // receiver's below.
  const std::string& a = we_send ? ours_send : ck_send;
  const std::string& b = we_receive ? ours_receive : gk_receive;
  const LineResult r = RunLine(tmp, a, b, std::string(f.options) + " --seed " + std::to_string(seed), 300);
  int tx = -1, rx = -1;
  const bool ended = ExitStatuses(r.log, tx, rx);
  detail = ReadFile(tmp / "rx.log") + ReadFile(tmp / "tx.log") + r.log;
  // 124 is the status timeout(1) gives when time runs out. A run that hung or left no exit summary
  // is bad whatever it delivered.
  if (r.status == 124 || !ended) return kBad;
  const bool delivered = ReadFile(StoredFile(in)) == data;
  // A receiver that reports success must hold the exact bytes; "b exited 0" with a differing file
  // is bad, while "b exited 2" is a clear failure.
  if (rx == 0) return delivered ? kIdentical : kBad;
  return kFailedClearly;
}

TEST(KermitFaults, NoMoreFailuresThanCKermitToGKermit) {
  TALVERN_REQUIRE_PROGRAMS("kermit", "gkermit");
  const int seeds = static_cast<int>(EnvNumber("TALVERN_SOAK_SEEDS", 1));
  struct Run {
    Pair pair;
    std::size_t fault;
    int seed;
  };
  // Filled before the threads start and only read afterwards, so workers need no lock for it. One
  // seed gives 4 faults x 5 pairs = 20 runs.
  std::vector<Run> runs;
  for (std::size_t fi = 0; fi < std::size(kFaults); ++fi) {
    for (int seed = 1; seed <= seeds; ++seed) {
      for (int p = 0; p < kPairs; ++p) runs.push_back({static_cast<Pair>(p), fi, seed});
    }
  }
  // counts[fault][pair][outcome]
  std::vector<std::array<std::array<int, kOutcomes>, kPairs>> counts(std::size(kFaults));
  std::vector<std::string> problems;
  std::mutex m;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (long w = 0; w < EnvNumber("TALVERN_SOAK_JOBS", 6); ++w) {
    workers.emplace_back([&] {
      // fetch_add hands each index to one worker; a worker stops once its index reaches
      // runs.size().
      for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) {
        const Run& run = runs[i];
        std::string detail;
        const Outcome o = RunOne(run.pair, kFaults[run.fault], run.seed, detail);
        // Taken only after RunOne so that transfers overlap; it guards counts and problems until
        // the iteration ends.
        std::lock_guard lock(m);
        ++counts[run.fault][static_cast<int>(run.pair)][o];
        // A bad run of the reference pair is no problem of ours: it is only counted, and so raises
        // the limit below.
        if (o == kBad && static_cast<int>(run.pair) != kReference) {
          problems.push_back(std::string(kPairNames[static_cast<int>(run.pair)]) + ", " + kFaults[run.fault].name +
                             ", seed " + std::to_string(run.seed) + ": neither identical nor a clear failure\n" +
                             detail);
        }
      }
    });
  }
  // The workers hold references to this function's locals, and the code below reads counts and
  // problems without the lock, so all must have finished here.
  for (auto& t : workers) t.join();

  std::printf("\nKermit under linesim faults, 100000 bytes, %d seed%s: identical / failed clearly / other\n", seeds,
              seeds == 1 ? "" : "s");
  for (std::size_t fi = 0; fi < std::size(kFaults); ++fi) {
    std::printf("  %-11s", kFaults[fi].name);
    for (int p = 0; p < kPairs; ++p) {
      std::printf(" | %s %2d/%2d/%2d", kPairNames[p], counts[fi][p][kIdentical], counts[fi][p][kFailedClearly],
                  counts[fi][p][kBad]);
    }
    std::printf("\n");
    // Clear failures and bad runs weigh the same. If the reference shows 17/2/1, the limit is 3: a
    // pair with 17/3/0 passes and one with 16/4/0 does not.
    const int reference = counts[fi][kReference][kFailedClearly] + counts[fi][kReference][kBad];
    for (int p = 0; p < kReference; ++p) {
      EXPECT_LE(counts[fi][p][kFailedClearly] + counts[fi][p][kBad], reference)
          << kPairNames[p] << " fails more often than " << kPairNames[kReference] << " under " << kFaults[fi].name;
    }
  }
  std::fflush(stdout);
  // Each bad run of ours fails the test by itself, even when its pair stays within the limit.
  for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace talvern
