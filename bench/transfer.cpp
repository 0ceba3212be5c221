// Transfer throughput of talvern-xfer beside lrzsz and C-Kermit/G-Kermit on
// the same data and the same link (linesim between two ptys/sockets), one
// table per run. Whichever end stands in for ours runs on the same kind of
// link as ours (a pty for exec:), so the table compares the programs, not
// the links. The XMODEM and YMODEM receivers are on sockets: linesim can
// lose an exec: peer's last bytes as it exits, and rx/rb end with an ACK;
// one more row shows our XMODEM receiver on a pty. Unthrottled rows take
// the median of three runs of each (ZMODEM: seven), ours and theirs in
// turn, as the machine is shared; the ratio is the median of the pairs'
// ratios, so the machine's speed drifting during a row cancels out. Every
// run's received file is compared with the one sent: a row with a
// differing file is a failure, not a time. ZMODEM rows
// are also timed to the sender's exit: rz waits for sz's closing "OO",
// which sz on a pty may flush away as it exits, so both pairs get the same
// few tries for a run that ends cleanly at both ends.
//
//   transfer [--quick] [PREFIX]   (--quick: smaller files; PREFIX: only the
//                                  transfers whose label starts so, e.g. ZMODEM)
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "paired_runs.h"
#include "testing/shell_command.h"

namespace {

std::string bin_dir;

using talvern::bench::Median;
using talvern::bench::PairRatio;
using talvern::testing::Quote;

void MakeData(const std::string& path, std::size_t size, bool zeros = false) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> buf(size / 8 + 1);
  if (!zeros) {
    for (auto& w : buf) w = rng();
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), static_cast<long>(size));
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs `command` under sh and writes its exit status and the clock at its
// exit to `stamp` (the bench calls itself so for the sender of a run).
int RunStamped(const char* stamp, const char* command) {
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const double at = Now();
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (FILE* f = std::fopen(stamp, "w")) {
    std::fprintf(f, "%d %.9f\n", rc, at);
    std::fclose(f);
  }
  return rc;
}

// True when the files hold the same bytes.
bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<long>(ba.size()));
    fb.read(bb.data(), static_cast<long>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
}

std::string Xfer(const std::string& dir, const std::string& args) {
  return "cd " + Quote(dir) + " && exec " + Quote(bin_dir + "/talvern-xfer") + " " + args + " --quiet 2>>" +
         Quote(dir + "/../log");
}
std::string Lrzsz(const std::string& dir, const std::string& cmd) {
  return "cd " + Quote(dir) + " && exec " + cmd + " 2>>" + Quote(dir + "/../log");
}

std::string self;

// One run: seconds to both ends' exit and to the sender's, each negative
// when that measure failed (an end's status, or a received file that
// differs from the one sent).
struct Timing {
  double both = -1, sender = -1;
  bool differs = false;
};

// Peer `a`, the sender, runs under RunStamped.
Timing Run(const std::string& a, const std::string& b, const std::string& line_options, const std::string& stamp) {
  const std::size_t colon = a.find(':');
  const std::string stamped = a.substr(0, colon + 1) + Quote(self) + " --exit-stamp " + Quote(stamp) + " " +
                              Quote(a.substr(colon + 1));
  const std::string cmd = Quote(bin_dir + "/linesim") + " --quiet --timeout 900 --grace 20 " + line_options + " " +
                          Quote(stamped) + " " + Quote(b);
  std::filesystem::remove(stamp);
  const double start = Now();
  const int rc = std::system(cmd.c_str());
  const double end = Now();
  Timing t;
  int sender_rc = -1;
  double sender_at = 0;
  if (FILE* f = std::fopen(stamp.c_str(), "r")) {
    if (std::fscanf(f, "%d %lf", &sender_rc, &sender_at) != 2) sender_rc = -1;
    std::fclose(f);
  }
  if (rc == 0) t.both = end - start;
  if (sender_rc == 0) t.sender = sender_at - start;
  return t;
}

// How busy the line was while the data flowed, from linesim's trace: in the
// direction that carried the most, from its first big write (at least half
// its largest) to the other end's first answer after its last one, which
// comes once the line has carried it all. The peers' own pauses before and
// after (rx and rb hold the EOT's answer about a second) are left out, so
// this shows whether the path keeps the line full. Negative without a trace.
double LineBusy(const std::string& trace, double line_rate) {
  struct Write {
    double at;
    bool ab;
    long bytes;
  };
  std::vector<Write> writes;
  std::ifstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    double at;
    char dir[8];
    long bytes;
    if (std::sscanf(line.c_str(), "%lf %7s %ld:", &at, dir, &bytes) == 3) {
      writes.push_back({at, std::strcmp(dir, "a->b") == 0, bytes});
    }
  }
  long total[2] = {}, largest[2] = {};
  for (const Write& w : writes) {
    total[w.ab] += w.bytes;
    largest[w.ab] = std::max(largest[w.ab], w.bytes);
  }
  const bool ab = total[1] >= total[0];
  std::size_t first = writes.size(), last = writes.size();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].ab != ab || 2 * writes[i].bytes < largest[ab]) continue;
    if (first == writes.size()) first = i;
    last = i;
  }
  std::size_t answer = last;
  while (answer < writes.size() && writes[answer].ab == ab) ++answer;
  if (answer >= writes.size()) return -1;
  long bytes = 0;
  for (std::size_t i = first; i < answer; ++i) {
    if (writes[i].ab == ab) bytes += writes[i].bytes;
  }
  return bytes / (writes[answer].at - writes[first].at) / line_rate;
}

struct Case {
  std::string label;
  std::string ours_a, ours_b;      // peer specs for our run; a sends
  std::string theirs_a, theirs_b;  // the peers' own run
  std::string file;                // what is sent, and its size's key
};

void PrintRow(const std::string& label, std::size_t size, double ours, double theirs, double ratio,
              const std::string& note) {
  const double our_rate = ours > 0 ? size / ours : 0, their_rate = theirs > 0 ? size / theirs : 0;
  std::printf("%-46s %10zu %12.0f %12.0f %7.2f%s\n", label.c_str(), size, our_rate, their_rate, ratio, note.c_str());
}

// One run each: the ratio of the two rates.
void PrintRow(const std::string& label, std::size_t size, double ours, double theirs, const std::string& note) {
  PrintRow(label, size, ours, theirs, ours > 0 && theirs > 0 ? theirs / ours : 0, note);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--exit-stamp") == 0) return RunStamped(argv[2], argv[3]);
  self = std::filesystem::canonical("/proc/self/exe").string();
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::string only = argc > (quick ? 2 : 1) ? argv[quick ? 2 : 1] : "";
  if (const char* env = std::getenv("TALVERN_BINARY_DIR")) {
    bin_dir = env;
  } else {
    bin_dir = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  }
  char tmpl[] = "/tmp/talvern-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::size_t xmodem_size = quick ? (1u << 20) : (20u << 20);
  const std::size_t ymodem_size = quick ? (2u << 20) : (20u << 20);
  const std::size_t slow_size = quick ? (64u << 10) : (256u << 10);
  const std::size_t zmodem_size = quick ? (4u << 20) : (30u << 20);
  const std::size_t zeros_size = quick ? (8u << 20) : (64u << 20);
  const std::size_t kermit_size = quick ? (1u << 20) : (30u << 20);

  struct Link {
    std::string name, options;
    std::size_t xsize, ysize, zsize, zeros;  // zeros 0: no rows of zeros
    double line_rate;  // bytes a second at 10 bits a character; 0 unthrottled
  } links[] = {{"unthrottled", "", xmodem_size, ymodem_size, zmodem_size, zeros_size, 0},
               {"115200 baud", "--baud 115200", slow_size, slow_size, slow_size, 0, 11520}};

  std::printf("%-46s %10s %12s %12s %7s\n", "transfer (link)", "size", "talvern B/s", "peer B/s", "ratio");
  for (const Link& link : links) {
    const std::string dir = root + "/" + (link.options.empty() ? "fast" : "slow");
    const std::string out = dir + "/out", in = dir + "/in";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(in);
    MakeData(out + "/x.bin", link.xsize);
    MakeData(out + "/y.bin", link.ysize);
    MakeData(out + "/z.bin", link.zsize);
    if (link.zeros) MakeData(out + "/0.bin", link.zeros, true);
    const std::size_t ksize = link.options.empty() ? kermit_size : slow_size;
    MakeData(out + "/k.bin", ksize);
    // Basic Kermit (94-character stop-and-wait) is slow enough on a smaller file.
    const std::size_t k94size = std::min<std::size_t>(ksize, 5u << 20);
    MakeData(out + "/k94.bin", k94size);
    const Case cases[] = {
        {"XMODEM-1K send (talvern|sx -> rx)", "exec:" + Xfer(out, "send -p xmodem-1k x.bin"),
         "socket:" + Lrzsz(in, "rx -q -c x.bin"), "exec:" + Lrzsz(out, "sx -q -k x.bin"),
         "socket:" + Lrzsz(in, "rx -q -c x.bin"), "x.bin"},
        {"XMODEM-1K receive (sx -> talvern|rx)", "socket:" + Lrzsz(out, "sx -q -k x.bin"),
         "socket:" + Xfer(in, "receive -p xmodem-1k --overwrite x.bin"), "socket:" + Lrzsz(out, "sx -q -k x.bin"),
         "socket:" + Lrzsz(in, "rx -q -c x.bin"), "x.bin"},
        {"XMODEM-1K receive, ours on a pty (vs rx)", "socket:" + Lrzsz(out, "sx -q -k x.bin"),
         "exec:" + Xfer(in, "receive -p xmodem-1k --overwrite x.bin"), "socket:" + Lrzsz(out, "sx -q -k x.bin"),
         "socket:" + Lrzsz(in, "rx -q -c x.bin"), "x.bin"},
        {"YMODEM-1K send (talvern|sb -> rb)", "exec:" + Xfer(out, "send -p ymodem y.bin"),
         "socket:" + Lrzsz(in, "rb -q -y"), "exec:" + Lrzsz(out, "sb -q -k y.bin"), "socket:" + Lrzsz(in, "rb -q -y"), "y.bin"},
        {"YMODEM-1K receive (sb -> talvern|rb)", "socket:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Xfer(in, "receive -p ymodem --overwrite --dir ."), "socket:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Lrzsz(in, "rb -q -y"), "y.bin"},
        {"YMODEM-G receive (sb -> talvern-G | rb)", "socket:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Xfer(in, "receive -p ymodem-g --overwrite --dir ."), "socket:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Lrzsz(in, "rb -q -y"), "y.bin"},
        // C-Kermit to G-Kermit and C-Kermit to C-Kermit are the references
        // both ways: long packets, and a window between two C-Kermits.
        {"Kermit send (talvern|kermit -> kermit)", "exec:" + Xfer(out, "send -p kermit k.bin"),
         "exec:" + Lrzsz(in, "kermit -Y -i -r"), "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Lrzsz(in, "kermit -Y -i -r"), "k.bin"},
        {"Kermit receive (kermit -> talvern|kermit)", "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Xfer(in, "receive -p kermit --overwrite --dir ."), "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Lrzsz(in, "kermit -Y -i -r"), "k.bin"},
        {"Kermit send (talvern|kermit -> gkermit)", "exec:" + Xfer(out, "send -p kermit k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r"), "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r"), "k.bin"},
        {"Kermit receive (kermit -> talvern|gkermit)", "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Xfer(in, "receive -p kermit --overwrite --dir ."), "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r"), "k.bin"},
        // The same peers held to basic Kermit: 94-character packets, no streaming.
        {"Kermit send (talvern|kermit -> gkermit -e 94 -S)", "exec:" + Xfer(out, "send -p kermit k94.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r -e 94 -S"), "exec:" + Lrzsz(out, "kermit -Y -i -s k94.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r -e 94 -S"), "k94.bin"},
        {"Kermit receive (kermit -> talvern|gkermit -e 94 -S)", "exec:" + Lrzsz(out, "kermit -Y -i -s k94.bin"),
         "exec:" + Xfer(in, "receive -p kermit --overwrite --dir ."), "exec:" + Lrzsz(out, "kermit -Y -i -s k94.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r -e 94 -S"), "k94.bin"},
        {"YMODEM-G both ends ours (vs sb -> rb)", "exec:" + Xfer(out, "send -p ymodem-g y.bin"),
         "exec:" + Xfer(in, "receive -p ymodem-g --overwrite --dir ."), "exec:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Lrzsz(in, "rb -q -y"), "y.bin"},
        // sz and rz on ptys, as a remote shell runs them.
        {"ZMODEM send (talvern|sz -> rz)", "exec:" + Xfer(out, "send -p zmodem z.bin"),
         "exec:" + Lrzsz(in, "rz -q -y"), "exec:" + Lrzsz(out, "sz -q z.bin"), "exec:" + Lrzsz(in, "rz -q -y"),
         "z.bin"},
        {"ZMODEM receive (sz -> talvern|rz)", "exec:" + Lrzsz(out, "sz -q z.bin"),
         "exec:" + Xfer(in, "receive -p zmodem --overwrite --dir ."), "exec:" + Lrzsz(out, "sz -q z.bin"),
         "exec:" + Lrzsz(in, "rz -q -y"), "z.bin"},
        {"ZMODEM send, zeros (talvern|sz -> rz)", "exec:" + Xfer(out, "send -p zmodem 0.bin"),
         "exec:" + Lrzsz(in, "rz -q -y"), "exec:" + Lrzsz(out, "sz -q 0.bin"), "exec:" + Lrzsz(in, "rz -q -y"),
         "0.bin"},
        {"ZMODEM receive, zeros (sz -> talvern|rz)", "exec:" + Lrzsz(out, "sz -q 0.bin"),
         "exec:" + Xfer(in, "receive -p zmodem --overwrite --dir ."), "exec:" + Lrzsz(out, "sz -q 0.bin"),
         "exec:" + Lrzsz(in, "rz -q -y"), "0.bin"},
    };
    for (const Case& c : cases) {
      if (c.label.rfind(only, 0) != 0) continue;
      const bool zmodem = c.label.rfind("ZMODEM", 0) == 0;
      const std::size_t size = c.file == "x.bin"   ? link.xsize
                               : c.file == "z.bin" ? link.zsize
                               : c.file == "0.bin" ? link.zeros
                               : c.file == "k.bin" ? ksize
                               : c.file == "k94.bin" ? k94size
                                                   : link.ysize;
      if (size == 0) continue;
      // Kermit receivers change the name's case.
      std::string upper = c.file;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto clear_received = [&] {
        std::filesystem::remove(in + "/" + c.file);
        std::filesystem::remove(in + "/" + upper);
      };
      auto received = [&] {
        return std::filesystem::exists(in + "/" + c.file) ? in + "/" + c.file : in + "/" + upper;
      };
      std::vector<double> ours_both, theirs_both, ours_sender, theirs_sender;
      int our_tries = 0, their_tries = 0;
      bool differs = false;
      const std::string our_trace = dir + "/ours.trace", their_trace = dir + "/theirs.trace";
      const std::string stamp = dir + "/sender.stamp";
      // At a set rate each run leaves a trace for LineBusy.
      auto traced = [&](const std::string& trace) { return link.line_rate > 0 ? " --trace " + Quote(trace) : ""; };
      std::filesystem::remove(our_trace);
      std::filesystem::remove(their_trace);
      // sz on a pty sometimes flushes its closing "OO" away as it exits and
      // rz then waits 10 s for it: such a run measures rz's time-out, not
      // the transfer, so each ZMODEM pair gets a few tries with a short
      // grace, ours as theirs.
      auto measure = [&](const std::string& a, const std::string& b, const std::string& trace, int& tries,
                         std::vector<double>& both, std::vector<double>& sender) {
        Timing t;
        double sender_at = -1;  // the first try's: the later ones only look for a clean end
        for (int k = 0; k < (zmodem ? 5 : 1); ++k) {
          clear_received();
          ++tries;
          t = Run(a, b, link.options + (zmodem ? " --grace 2" : "") + traced(trace), stamp);
          t.differs = !SameFile(out + "/" + c.file, received());
          if (t.differs) t = Timing{-1, -1, true};
          if (sender_at < 0 && !t.differs) sender_at = t.sender;
          if (t.differs || t.both > 0) break;
        }
        differs = differs || t.differs;
        both.push_back(t.both);
        sender.push_back(t.differs ? -1 : sender_at);
      };
      const int runs = link.line_rate > 0 ? 1 : zmodem ? 7 : 3;
      for (int run = 0; run < runs; ++run) {
        measure(c.ours_a, c.ours_b, our_trace, our_tries, ours_both, ours_sender);
        measure(c.theirs_a, c.theirs_b, their_trace, their_tries, theirs_both, theirs_sender);
      }
      const double ours = Median(ours_both), theirs = Median(theirs_both);
      std::string note = differs ? "  (a received file differed)" : ours < 0 || theirs < 0 ? "  (a run failed)" : "";
      if (our_tries > runs || their_tries > runs) {
        note += "  (tries: ours " + std::to_string(our_tries) + ", theirs " + std::to_string(their_tries) + ")";
      }
      PrintRow(c.label + " " + link.name, size, ours, theirs, PairRatio(ours_both, theirs_both), note);
      const double our_rate = ours > 0 ? size / ours : 0, their_rate = theirs > 0 ? size / theirs : 0;
      if (zmodem) {
        const double ours_s = Median(ours_sender), theirs_s = Median(theirs_sender);
        PrintRow("  timed to the sender's exit", size, ours_s, theirs_s, PairRatio(ours_sender, theirs_sender),
                 ours_s < 0 || theirs_s < 0 ? "  (a run failed)" : "");
      }
      // At a set rate, what share of the line the data used.
      if (link.line_rate > 0) {
        std::printf("%-46s %10s %11.1f%% %11.1f%%\n", "  of the line rate", "", 100.0 * our_rate / link.line_rate,
                    100.0 * their_rate / link.line_rate);
        std::printf("%-46s %10s %11.1f%% %11.1f%%\n", "  line busy while the data flows", "",
                    100.0 * LineBusy(our_trace, link.line_rate), 100.0 * LineBusy(their_trace, link.line_rate));
      }
      std::fflush(stdout);
    }
  }
  // A batch of small files costs what each file's handshakes cost. rb holds
  // each EOT's ACK and its next request about a second each, so the peers'
  // pair sends fewer files; the rate compares the cost per file.
  const std::string batch_label = "YMODEM batch of 1 KB files, both ends ours (vs sb -> rb)";
  if (batch_label.rfind(only, 0) == 0) {
    const std::string dir = root + "/batch", out = dir + "/out", in = dir + "/in";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(in);
    const int our_files = 100, their_files = quick ? 3 : 10;
    std::string names;
    for (int i = 0; i < our_files; ++i) {
      const std::string name = "b" + std::to_string(1000 + i);
      MakeData(out + "/" + name, 1024);
      names += " " + name;
    }
    const std::string their_names = names.substr(0, std::size_t(their_files) * 6);
    auto batch = [&](const std::string& a, const std::string& b, int files) {
      std::filesystem::remove_all(in);
      std::filesystem::create_directories(in);
      const Timing t = Run(a, b, "", dir + "/sender.stamp");
      for (int i = 0; i < files; ++i) {
        const std::string name = "/b" + std::to_string(1000 + i);
        if (!SameFile(out + name, in + name)) return -2.0;
      }
      return t.both;
    };
    std::vector<double> ours, theirs;
    bool differs = false;
    for (int run = 0; run < (quick ? 1 : 3); ++run) {
      ours.push_back(batch("exec:" + Xfer(out, "send -p ymodem" + names),
                           "exec:" + Xfer(in, "receive -p ymodem --overwrite --dir ."), our_files));
      if (run == 0) {
        theirs.push_back(batch("exec:" + Lrzsz(out, "sb -q -k" + their_names), "socket:" + Lrzsz(in, "rb -q -y"),
                               their_files));
      }
      differs = differs || ours.back() == -2.0 || theirs.back() == -2.0;
    }
    const double our_s = Median(ours), their_s = Median(theirs);
    const std::string note = differs ? "  (a received file differed)" : our_s < 0 || their_s < 0 ? "  (a run failed)" : "";
    PrintRow(batch_label, std::size_t(our_files) * 1024, our_s, their_s < 0 ? their_s : their_s * our_files / their_files,
             note);
    std::printf("%-46s %10s %12d %12d\n", "  files sent", "", our_files, their_files);
    std::printf("%-46s %10s %11.1fms %11.1fms\n", "  per file", "", our_s > 0 ? 1000 * our_s / our_files : 0.0,
                their_s > 0 ? 1000 * their_s / their_files : 0.0);
    std::printf("%-46s %10s %11.2fs\n", "  the whole batch, ours", "", our_s);
  }
  std::filesystem::remove_all(root);
  return 0;
}
