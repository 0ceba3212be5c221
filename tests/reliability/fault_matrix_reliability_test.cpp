// The fault matrix: every protocol, both ends ours, through linesim with each
// kind of line damage and a range of file sizes. A file either arrives
// identical or the transfer fails clearly; nothing hangs. Bounded by default;
// scripts/soak widens it through the environment:
//   TALVERN_SOAK_SEEDS  seeds per case (default 1)
//   TALVERN_SOAK_SIZES  file sizes, comma-separated (default 0,1,1024,70000)
//   TALVERN_SOAK_STALL  1: add a 20-second stall of the line (default 0)
//   TALVERN_SOAK_JOBS   runs at once (default 12)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/interop_support.h"

namespace talvern {
namespace {

using testing::Make;
using testing::ReadFile;
using testing::RunLine;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;
using testing::Xfer;

struct Protocol {
  const char* name;   // talvern-xfer's -p
  bool batch;         // the receiver takes the sender's names
  bool pads;          // the receiver keeps the last block's 0x1A padding
  bool crc;           // a damaged file must never be reported complete
  const char* receive_options = "";
};

const Protocol kProtocols[] = {
    {"xmodem", false, true, false},   {"xmodem-crc", false, true, true}, {"xmodem-1k", false, true, true},
    {"xmodem-1k-g", false, true, true}, {"ymodem", true, false, true},    {"ymodem-g", true, false, true},
    {"zmodem", true, false, true},    {"kermit", true, false, true},
    // No check at all: line damage reaches the file, and only the counts say
    // how often. A receive ends after two seconds of silence.
    {"ascii", false, false, false, "--wait 2"},
};

struct Fault {
  const char* name;
  const char* options;
};

std::vector<Fault> Faults() {
  std::vector<Fault> faults = {{"bits 1e-5", "--bit-errors 0.00001"},
                               {"bits 1e-4", "--bit-errors 0.0001"},
                               {"drops", "--drop 0.0002"},
                               {"bursts", "--burst 0.00005,16"},
                               {"garbage", "--garbage 0.0002"}};
  const char* stall = std::getenv("TALVERN_SOAK_STALL");
  if (stall && std::string(stall) == "1") faults.push_back({"stall 20 s", "--stall 3000,20"});
  return faults;
}

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::vector<std::size_t> Sizes() {
  const char* v = std::getenv("TALVERN_SOAK_SIZES");
  std::stringstream in(v && *v ? v : "0,1,1024,70000");
  std::vector<std::size_t> sizes;
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoul(item));
  return sizes;
}

enum class Outcome { kIdentical, kFailedClearly, kDamagedComplete, kSenderClaimed, kUnclear, kHung };
constexpr int kOutcomes = 6;
const char* const kOutcomeNames[kOutcomes] = {"identical", "failed clearly", "damaged reported complete",
                                              "sender claimed, file not there", "no clear outcome", "hung"};

// "linesim: a exited 0, b exited 2, ..." -> the two exit statuses.
bool ExitStatuses(const std::string& log, int& a, int& b) {
  const std::size_t at = log.rfind("linesim: a exited ");
  return at != std::string::npos && std::sscanf(log.c_str() + at, "linesim: a exited %d, b exited %d", &a, &b) == 2;
}

bool Delivered(const Protocol& p, const std::string& data, const std::string& got) {
  if (!p.pads) return got == data;
  // A sender that fell back to 128-byte blocks pads to 128.
  if (got.size() < data.size() || got.compare(0, data.size(), data) != 0) return false;
  if (got.find_first_not_of('\x1A', data.size()) != std::string::npos) return false;
  return data.empty() || got.size() % 128 == 0;
}

Outcome RunOne(const Protocol& p, const Fault& f, std::size_t size, int seed, std::string& detail) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  const std::string data = TestData(size, static_cast<uint32_t>(seed * 7919 + size));
  WriteFile(out + "/f", data);
  const std::string proto = std::string("-p ") + p.name;
  const std::string receive = "receive " + proto + " " + p.receive_options + (p.batch ? " --dir ." : " f");
  const testing::LineResult r =
      RunLine(tmp, "exec:" + Xfer(out, "send " + proto + " f", tmp / "tx.log"),
              "exec:" + Xfer(in, receive, tmp / "rx.log"),
              std::string(f.options) + " --seed " + std::to_string(seed), 600);
  int tx = -1, rx = -1;
  const bool ended = ExitStatuses(r.log, tx, rx);
  const std::string rx_log = ReadFile(tmp / "rx.log");
  detail = rx_log + ReadFile(tmp / "tx.log") + r.log;
  if (r.status == 124 || !ended) return Outcome::kHung;
  // Kermit names travel upper case.
  const std::string stored = in + (testing::FileExists(in + "/F") ? "/F" : "/f");
  const bool delivered = Delivered(p, data, ReadFile(stored));
  if (rx == 0) return delivered ? Outcome::kIdentical : Outcome::kDamagedComplete;
  // A receiver that has the file whole and then loses the end of the batch
  // fails honestly, and the sender's word is true; a sender that claims a
  // file the receiver has not got is the fault.
  if (tx == 0 && !delivered) return Outcome::kSenderClaimed;
  return rx_log.find("Download failed: ") != std::string::npos ? Outcome::kFailedClearly : Outcome::kUnclear;
}

class FaultMatrix : public ::testing::TestWithParam<Protocol> {};

TEST_P(FaultMatrix, FilesArriveIdenticalOrFailClearly) {
  const Protocol p = GetParam();
  const std::vector<Fault> faults = Faults();
  const std::vector<std::size_t> sizes = Sizes();
  const int seeds = static_cast<int>(EnvNumber("TALVERN_SOAK_SEEDS", 1));
  struct Run {
    std::size_t fault, size;
    int seed;
  };
  std::vector<Run> runs;
  for (std::size_t fi = 0; fi < faults.size(); ++fi) {
    for (std::size_t size : sizes) {
      for (int seed = 1; seed <= seeds; ++seed) runs.push_back({fi, size, seed});
    }
  }
  // The big files first, so the last runs to end are short ones.
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.size > b.size; });
  std::vector<std::array<int, kOutcomes>> counts(faults.size(), std::array<int, kOutcomes>{});
  std::vector<std::string> problems;
  std::mutex m;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const long jobs = EnvNumber("TALVERN_SOAK_JOBS", 12);
  for (long w = 0; w < jobs; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) {
        const Run& run = runs[i];
        std::string detail;
        const Outcome o = RunOne(p, faults[run.fault], run.size, run.seed, detail);
        std::lock_guard lock(m);
        ++counts[run.fault][static_cast<int>(o)];
        const bool bad = o == Outcome::kHung || o == Outcome::kUnclear || o == Outcome::kSenderClaimed ||
                         (o == Outcome::kDamagedComplete && p.crc);
        if (bad) {
          problems.push_back(std::string(kOutcomeNames[static_cast<int>(o)]) + ": " + faults[run.fault].name +
                             ", " + std::to_string(run.size) + " bytes, seed " + std::to_string(run.seed) + "\n" +
                             detail);
        }
      }
    });
  }
  for (auto& t : workers) t.join();

  std::printf("\n%s (%d seed%s, %zu sizes)\n", p.name, seeds, seeds == 1 ? "" : "s", sizes.size());
  std::printf("  %-12s", "fault");
  for (const char* name : kOutcomeNames) std::printf(" | %s", name);
  std::printf("\n");
  for (std::size_t fi = 0; fi < faults.size(); ++fi) {
    std::printf("  %-12s", faults[fi].name);
    for (int o = 0; o < kOutcomes; ++o) std::printf(" | %*d", static_cast<int>(std::string(kOutcomeNames[o]).size()), counts[fi][o]);
    std::printf("\n");
  }
  std::fflush(stdout);
  for (const std::string& problem : problems) ADD_FAILURE() << p.name << ": " << problem;
}

INSTANTIATE_TEST_SUITE_P(Protocols, FaultMatrix, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace talvern
