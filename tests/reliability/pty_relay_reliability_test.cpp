// Transfers through ptyrelay, a line that is read as a pty reader reads it:
// a sender that outruns it fills the kernel's queues and its own, so every
// reposition shows what it leaves queued below the engine. Our ZMODEM sender
// against rz beside sz against rz under the same seeds, and a small matrix
// of our engines against lrzsz, C-Kermit and each other. Bounded by default;
// scripts/soak widens it:
//   TALVERN_SOAK_SEEDS   seeds per case (default 1)
//   TALVERN_RELAY_LONG   1: also 1 MiB at 115200 (about 90 s a run)
//   TALVERN_SOAK_JOBS    runs at once (default 8)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/interop_support.h"

namespace talvern {
namespace {

using testing::Make;
using testing::Quote;
using testing::ReadFile;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

struct RelayResult {
  int status = -1;
  int a = -1, b = -1;           // the peers' exit statuses
  double a_s = 0, b_s = 0;      // when each ended
  std::string log;
};

// Both peers on ptys of their own through ptyrelay, each run from its own
// directory with its messages in the log.
RelayResult Relay(const TempDir& tmp, const std::string& a, const std::string& b, const std::string& options,
                  int timeout_s) {
  const std::string log = tmp / "relay.log";
  const std::string cmd = Quote(testing::Binary("ptyrelay")) + " --timeout " + std::to_string(timeout_s) +
                          " --grace 5 " + options + " " + Quote("exec:" + a) + " " + Quote("exec:" + b) + " 2>>" +
                          Quote(log);
  const int rc = std::system(cmd.c_str());
  RelayResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  r.log = ReadFile(log);
  const std::size_t at = r.log.rfind("ptyrelay: a exited ");
  if (at != std::string::npos) {
    std::sscanf(r.log.c_str() + at, "ptyrelay: a exited %d at %lf s, b exited %d at %lf s", &r.a, &r.a_s, &r.b,
                &r.b_s);
  }
  return r;
}

std::string In(const std::string& dir, const std::string& command, const std::string& log) {
  return "cd " + Quote(dir) + " && exec " + command + " 2>>" + Quote(log);
}

std::string Xfer(const std::string& args) { return Quote(testing::Binary("talvern-xfer")) + " " + args; }

enum class Outcome { kIdentical, kFailed, kDamagedComplete, kSenderClaimed };

// How one run ended: `ok_a` and `ok_b` say each side reported success.
Outcome Judge(bool identical, bool ok_sender, bool ok_receiver) {
  if (identical) return Outcome::kIdentical;
  if (ok_receiver) return Outcome::kDamagedComplete;
  if (ok_sender) return Outcome::kSenderClaimed;
  return Outcome::kFailed;
}

// Runs `count` jobs on a few threads.
template <typename Job>
void RunAll(std::size_t count, Job job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const long jobs = EnvNumber("TALVERN_SOAK_JOBS", 8);
  for (long w = 0; w < jobs; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
    });
  }
  for (auto& t : workers) t.join();
}

class PtyRelay : public ::testing::Test {
 protected:
  void SetUp() override { TALVERN_REQUIRE_PROGRAMS("sz", "rz"); }
};

// Our sender against rz, beside sz against rz, on the same line: it must
// bring the file across at least as often, and never have a damaged file
// taken for whole.
TEST_F(PtyRelay, OurZmodemSenderToRzKeepsUpWithSz) {
  struct Case {
    const char* fault;
    double rate;
    std::size_t size;
    long baud;
  };
  std::vector<Case> cases = {
      {"bits 1e-5", 1e-5, 1 << 20, 0},   {"bits 1e-4", 1e-4, 1 << 20, 0},
      {"bits 1e-5", 1e-5, 70000, 0},     {"bits 1e-4", 1e-4, 70000, 0},
      {"bits 1e-5", 1e-5, 70000, 115200}, {"bits 1e-4", 1e-4, 70000, 115200},
  };
  if (EnvNumber("TALVERN_RELAY_LONG", 0) == 1) {
    cases.push_back({"bits 1e-5", 1e-5, 1 << 20, 115200});
    cases.push_back({"bits 1e-4", 1e-4, 1 << 20, 115200});
  }
  const int seeds = static_cast<int>(EnvNumber("TALVERN_SOAK_SEEDS", 1));
  struct Tally {
    int identical[2] = {};
    int runs[2] = {};
    double sender_s[2] = {};  // summed over the identical runs
  };
  std::vector<Tally> tallies(cases.size());
  std::vector<std::string> problems;
  std::mutex m;
  const std::size_t per_case = 2 * static_cast<std::size_t>(seeds);
  RunAll(cases.size() * per_case, [&](std::size_t i) {
    const Case& c = cases[i / per_case];
    const int who = static_cast<int>(i % 2);  // 0 ours, 1 sz
    const int seed = static_cast<int>((i % per_case) / 2) + 1;
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    const std::string data = TestData(c.size, static_cast<uint32_t>(seed * 31 + c.size));
    WriteFile(out + "/f", data);
    const std::string sender = who == 0 ? Xfer("send -p zmodem f") : "sz -q f";
    char options[128];
    std::snprintf(options, sizeof options, "--seed %d --bit-errors %g%s%s", seed, c.rate, c.baud ? " --baud " : "",
                  c.baud ? std::to_string(c.baud).c_str() : "");
    const int timeout = c.baud ? static_cast<int>(c.size / 1000) + 120 : 120;
    const RelayResult r =
        Relay(tmp, In(out, sender, tmp / "tx.log"), In(in, "rz -q -y", tmp / "rx.log"), options, timeout);
    const bool identical = ReadFile(in + "/f") == data;
    const Outcome o = Judge(identical, r.a == 0, r.b == 0);
    std::lock_guard lock(m);
    Tally& t = tallies[i / per_case];
    ++t.runs[who];
    if (o == Outcome::kIdentical) {
      ++t.identical[who];
      t.sender_s[who] += r.a_s;
    }
    if (o == Outcome::kDamagedComplete || (who == 0 && o == Outcome::kSenderClaimed)) {
      problems.push_back(std::string(o == Outcome::kDamagedComplete ? "damaged file reported complete"
                                                                      : "sender claimed a file rz has not") +
                         ": " + (who == 0 ? "ours" : "sz") + ", " + c.fault + ", " + std::to_string(c.size) +
                         " bytes, " + (c.baud ? std::to_string(c.baud) : std::string("unpaced")) + ", seed " +
                         std::to_string(seed) + "\n" + ReadFile(tmp / "tx.log") + r.log);
    }
  });

  std::printf("\nZMODEM to rz through ptyrelay, %d seed%s: identical files (mean seconds to the sender's exit)\n",
              seeds, seeds == 1 ? "" : "s");
  std::printf("  %-10s %-8s %-8s | %-16s | %-16s\n", "fault", "size", "line", "ours", "sz");
  int ours = 0, theirs = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Tally& t = tallies[k];
    char cell[2][32];
    for (int w = 0; w < 2; ++w) {
      std::snprintf(cell[w], sizeof cell[w], "%d/%d (%.1f s)", t.identical[w], t.runs[w],
                    t.identical[w] ? t.sender_s[w] / t.identical[w] : 0.0);
    }
    std::printf("  %-10s %-8zu %-8s | %-16s | %-16s\n", cases[k].fault, cases[k].size,
                cases[k].baud ? std::to_string(cases[k].baud).c_str() : "unpaced", cell[0], cell[1]);
    ours += t.identical[0];
    theirs += t.identical[1];
  }
  std::printf("  total: ours %d, sz %d\n", ours, theirs);
  std::fflush(stdout);
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_GE(ours, theirs) << "our sender brought fewer files across than sz on the same line";
}

// Our engines against the real peers and each other through the relay, with
// flips and drops both ways: every file arrives identical or the transfer
// fails clearly.
TEST_F(PtyRelay, EveryPairingDeliversIdenticalOrFailsClearly) {
  TALVERN_REQUIRE_PROGRAMS("kermit");
  struct Pairing {
    const char* name;
    std::string sender, receiver;
    const char* stored;  // the received file's name
    bool receiver_ours;
    bool pads = false;  // the receiver keeps the last block's 0x1A padding
  };
  const std::vector<Pairing> pairings = {
      {"zmodem ours to ours", Xfer("send -p zmodem f"), Xfer("receive -p zmodem --dir ."), "f", true},
      {"zmodem sz to ours", "sz -q f", Xfer("receive -p zmodem --dir ."), "f", true},
      {"xmodem-1k ours to ours", Xfer("send -p xmodem-1k f"), Xfer("receive -p xmodem-1k f"), "f", true, true},
      {"ymodem ours to ours", Xfer("send -p ymodem f"), Xfer("receive -p ymodem --dir ."), "f", true},
      // A line that loses bytes is no line to stream on: its user turns
      // streaming off, and the peer follows what we offer.
      {"kermit ours to C-Kermit", Xfer("send -p kermit --kermit-streaming off f"), "kermit -i -r", "F", false},
      {"kermit C-Kermit to ours", "kermit -i -s f", Xfer("receive -p kermit --kermit-streaming off --dir ."), "F",
       true},
  };
  struct Fault {
    const char* name;
    const char* options;
  };
  const Fault faults[] = {{"bits 1e-5", "--bit-errors 0.00001"}, {"drops 2e-5", "--drop 0.00002"}};
  const int seeds = static_cast<int>(EnvNumber("TALVERN_SOAK_SEEDS", 1));
  const std::size_t per_pairing = std::size(faults) * static_cast<std::size_t>(seeds);
  std::vector<std::vector<int>> identical(pairings.size(), std::vector<int>(std::size(faults)));
  std::vector<std::string> problems;
  std::mutex m;
  RunAll(pairings.size() * per_pairing, [&](std::size_t i) {
    const Pairing& p = pairings[i / per_pairing];
    const std::size_t f = (i % per_pairing) / static_cast<std::size_t>(seeds);
    const int seed = static_cast<int>(i % static_cast<std::size_t>(seeds)) + 1;
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    const std::string data = TestData(70000, static_cast<uint32_t>(seed * 131 + f));
    WriteFile(out + "/f", data);
    const RelayResult r = Relay(tmp, In(out, p.sender, tmp / "tx.log"), In(in, p.receiver, tmp / "rx.log"),
                                std::string(faults[f].options) + " --seed " + std::to_string(seed), 180);
    // Names may travel upper case.
    std::string got = ReadFile(in + "/" + p.stored);
    if (got.empty()) got = ReadFile(in + "/f");
    // Padded to a whole block, 128 bytes when a short one ended the file.
    if (p.pads && got.size() > data.size() && got.size() % 128 == 0 &&
        got.find_first_not_of('\x1A', data.size()) == std::string::npos) {
      got.resize(data.size());
    }
    const bool same = got == data;
    const std::string rx_log = ReadFile(tmp / "rx.log");
    std::lock_guard lock(m);
    if (same) {
      ++identical[i / per_pairing][f];
      return;
    }
    const bool receiver_ok = p.receiver_ours ? rx_log.find("Download complete") != std::string::npos : r.b == 0;
    if (receiver_ok || r.status == 124) {
      problems.push_back(std::string(receiver_ok ? "damaged file reported complete: " : "hung: ") + p.name + ", " +
                         faults[f].name + ", seed " + std::to_string(seed) + "\n" + rx_log +
                         ReadFile(tmp / "tx.log") + r.log);
    }
  });
  std::printf("\nThrough ptyrelay, 70000 bytes, %d seed%s: identical files\n", seeds, seeds == 1 ? "" : "s");
  for (std::size_t k = 0; k < pairings.size(); ++k) {
    std::printf("  %-26s", pairings[k].name);
    for (std::size_t f = 0; f < std::size(faults); ++f) std::printf(" | %s %d/%d", faults[f].name, identical[k][f], seeds);
    std::printf("\n");
  }
  std::fflush(stdout);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

// A sender asking to resume onto a partial file that is another file's
// start: the receiver told only to resume refuses it, and nothing is
// reported complete.
TEST_F(PtyRelay, AResumeOntoAnotherFileNeverReportsComplete) {
  struct Pairing {
    const char* name;
    std::string sender;
  } pairings[] = {{"sz -r to ours", "sz -q -r f"}, {"ours to ours", Xfer("send -p zmodem --resume f")}};
  const char* faults[] = {"", "--bit-errors 0.00001 --seed 1"};
  std::vector<std::string> problems;
  std::mutex m;
  RunAll(std::size(pairings) * std::size(faults), [&](std::size_t i) {
    const Pairing& p = pairings[i / std::size(faults)];
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    const std::string data = TestData(200000, 5);
    const std::string other = TestData(80000, 6);
    WriteFile(out + "/f", data);
    WriteFile(in + "/f", other);
    const RelayResult r = Relay(tmp, In(out, p.sender, tmp / "tx.log"),
                                In(in, Xfer("receive -p zmodem --dir . --resume"), tmp / "rx.log"),
                                faults[i % std::size(faults)], 60);
    const std::string rx_log = ReadFile(tmp / "rx.log");
    std::lock_guard lock(m);
    if (rx_log.find("Download complete") != std::string::npos || r.b == 0 || ReadFile(in + "/f") != other) {
      problems.push_back(std::string(p.name) + " " + faults[i % std::size(faults)] + ": the other file was taken on\n" +
                         rx_log + r.log);
    }
  });
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace talvern
