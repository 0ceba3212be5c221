// Transfer throughput of talvern-xfer beside lrzsz and C-Kermit/G-Kermit on
// the same data and the same link (linesim between two ptys/sockets), one
// table per run. Whichever end stands in for ours runs on the same kind of
// link as ours (a pty for exec:), so the table compares the programs, not
// the links. The XMODEM and YMODEM receivers are on sockets: linesim can
// lose an exec: peer's last bytes as it exits, and rx/rb end with an ACK;
// one more row shows our XMODEM receiver on a pty. Unthrottled rows take
// the median of three runs of each, ours and theirs in turn, as the
// machine is shared.
//
//   transfer [--quick] [PREFIX]   (--quick: smaller files; PREFIX: only the
//                                  transfers whose label starts so, e.g. ZMODEM)
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string bin_dir;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void MakeData(const std::string& path, std::size_t size) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> buf(size / 8 + 1);
  for (auto& w : buf) w = rng();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), static_cast<long>(size));
}

std::string Xfer(const std::string& dir, const std::string& args) {
  return "cd " + Quote(dir) + " && exec " + Quote(bin_dir + "/talvern-xfer") + " " + args + " --quiet 2>>" +
         Quote(dir + "/../log");
}
std::string Lrzsz(const std::string& dir, const std::string& cmd) {
  return "cd " + Quote(dir) + " && exec " + cmd + " 2>>" + Quote(dir + "/../log");
}

// Seconds for one run of two peers through linesim; negative on failure.
double Run(const std::string& a, const std::string& b, const std::string& line_options) {
  const std::string cmd = Quote(bin_dir + "/linesim") + " --quiet --timeout 900 --grace 20 " + line_options + " " +
                          Quote(a) + " " + Quote(b);
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? secs : -secs;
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

// The median of the runs, or a negative time when any of them failed.
double Median(std::vector<double> runs) {
  for (double t : runs) {
    if (t < 0) return t;
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

struct Case {
  std::string label;
  std::string ours_a, ours_b;      // peer specs for our run
  std::string theirs_a, theirs_b;  // the peers' own run
};

}  // namespace

int main(int argc, char** argv) {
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
  const std::size_t kermit_size = quick ? (1u << 20) : (5u << 20);

  struct Link {
    std::string name, options;
    std::size_t xsize, ysize, zsize;
    double line_rate;  // bytes a second at 10 bits a character; 0 unthrottled
  } links[] = {{"unthrottled", "", xmodem_size, ymodem_size, zmodem_size, 0},
               {"115200 baud", "--baud 115200", slow_size, slow_size, slow_size, 11520}};

  std::printf("%-46s %10s %12s %12s %7s\n", "transfer (link)", "size", "talvern B/s", "peer B/s", "ratio");
  for (const Link& link : links) {
    const std::string dir = root + "/" + (link.options.empty() ? "fast" : "slow");
    const std::string out = dir + "/out", in = dir + "/in";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(in);
    MakeData(out + "/x.bin", link.xsize);
    MakeData(out + "/y.bin", link.ysize);
    MakeData(out + "/z.bin", link.zsize);
    const std::size_t ksize = link.options.empty() ? kermit_size : slow_size;
    MakeData(out + "/k.bin", ksize);
    const Case cases[] = {
        {"XMODEM-1K send (talvern|sx -> rx)", "exec:" + Xfer(out, "send -p xmodem-1k x.bin"),
         "socket:" + Lrzsz(in, "rx -q -c x.bin"), "exec:" + Lrzsz(out, "sx -q -k x.bin"),
         "socket:" + Lrzsz(in, "rx -q -c x.bin")},
        {"XMODEM-1K receive (sx -> talvern|rx)", "socket:" + Lrzsz(out, "sx -q -k x.bin"),
         "socket:" + Xfer(in, "receive -p xmodem-1k --overwrite x.bin"), "socket:" + Lrzsz(out, "sx -q -k x.bin"),
         "socket:" + Lrzsz(in, "rx -q -c x.bin")},
        {"XMODEM-1K receive, ours on a pty (vs rx)", "socket:" + Lrzsz(out, "sx -q -k x.bin"),
         "exec:" + Xfer(in, "receive -p xmodem-1k --overwrite x.bin"), "socket:" + Lrzsz(out, "sx -q -k x.bin"),
         "socket:" + Lrzsz(in, "rx -q -c x.bin")},
        {"YMODEM-1K send (talvern|sb -> rb)", "exec:" + Xfer(out, "send -p ymodem y.bin"),
         "socket:" + Lrzsz(in, "rb -q -y"), "exec:" + Lrzsz(out, "sb -q -k y.bin"), "socket:" + Lrzsz(in, "rb -q -y")},
        {"YMODEM-1K receive (sb -> talvern|rb)", "socket:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Xfer(in, "receive -p ymodem --overwrite --dir ."), "socket:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Lrzsz(in, "rb -q -y")},
        {"YMODEM-G receive (sb -> talvern-G | rb)", "socket:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Xfer(in, "receive -p ymodem-g --overwrite --dir ."), "socket:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Lrzsz(in, "rb -q -y")},
        // C-Kermit to G-Kermit is the reference both ways (they agree on
        // long packets; we use the basic 94-character packets).
        {"Kermit send (talvern|kermit -> gkermit)", "exec:" + Xfer(out, "send -p kermit k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r"), "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r")},
        {"Kermit receive (kermit -> talvern|gkermit)", "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Xfer(in, "receive -p kermit --overwrite --dir ."), "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r")},
        // The same peers held to basic Kermit: 94-character packets, no streaming.
        {"Kermit send (talvern|kermit -> gkermit -e 94 -S)", "exec:" + Xfer(out, "send -p kermit k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r"), "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r -e 94 -S")},
        {"Kermit receive (kermit -> talvern|gkermit -e 94 -S)", "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Xfer(in, "receive -p kermit --overwrite --dir ."), "exec:" + Lrzsz(out, "kermit -Y -i -s k.bin"),
         "exec:" + Lrzsz(in, "gkermit -i -r -e 94 -S")},
        {"YMODEM-G both ends ours (vs sb -> rb)", "exec:" + Xfer(out, "send -p ymodem-g y.bin"),
         "exec:" + Xfer(in, "receive -p ymodem-g --overwrite --dir ."), "exec:" + Lrzsz(out, "sb -q -k y.bin"),
         "socket:" + Lrzsz(in, "rb -q -y")},
        // sz and rz on ptys, as a remote shell runs them.
        {"ZMODEM send (talvern|sz -> rz)", "exec:" + Xfer(out, "send -p zmodem z.bin"),
         "exec:" + Lrzsz(in, "rz -q -y"), "exec:" + Lrzsz(out, "sz -q z.bin"), "exec:" + Lrzsz(in, "rz -q -y")},
        {"ZMODEM receive (sz -> talvern|rz)", "exec:" + Lrzsz(out, "sz -q z.bin"),
         "exec:" + Xfer(in, "receive -p zmodem --overwrite --dir ."), "exec:" + Lrzsz(out, "sz -q z.bin"),
         "exec:" + Lrzsz(in, "rz -q -y")},
    };
    for (const Case& c : cases) {
      if (c.label.rfind(only, 0) != 0) continue;
      const bool zmodem = c.label.rfind("ZMODEM", 0) == 0;
      const bool kermit = c.label.rfind("Kermit", 0) == 0;
      const std::size_t size =
          c.label.rfind("XMODEM", 0) == 0 ? link.xsize : zmodem ? link.zsize : kermit ? ksize : link.ysize;
      // Kermit receivers change the name's case.
      const char* const received[] = {"/x.bin", "/y.bin", "/z.bin", "/k.bin", "/K.BIN"};
      for (const char* f : received) std::filesystem::remove(in + f);
      std::vector<double> our_runs, their_runs;
      const std::string our_trace = dir + "/ours.trace", their_trace = dir + "/theirs.trace";
      // At a set rate each run leaves a trace for LineBusy.
      auto traced = [&](const std::string& trace) { return link.line_rate > 0 ? " --trace " + Quote(trace) : ""; };
      std::filesystem::remove(our_trace);
      std::filesystem::remove(their_trace);
      for (int run = 0; run < (link.line_rate > 0 ? 1 : 3); ++run) {
        for (const char* f : received) std::filesystem::remove(in + f);
        our_runs.push_back(Run(c.ours_a, c.ours_b, link.options + traced(our_trace)));
        // sz on a pty sometimes flushes its closing "OO" away as it exits and
        // rz then waits 10 s for it: such a run measures rz's time-out, not
        // the transfer, so the pair gets a few tries (each with a short grace).
        double theirs = -1;
        for (int tries = 0; tries < (zmodem ? 5 : 1) && theirs < 0; ++tries) {
          for (const char* f : received) std::filesystem::remove(in + f);
          theirs = Run(c.theirs_a, c.theirs_b, link.options + (zmodem ? " --grace 2" : "") + traced(their_trace));
        }
        their_runs.push_back(theirs);
      }
      const double ours = Median(our_runs), theirs = Median(their_runs);
      const double our_rate = ours > 0 ? size / ours : 0, their_rate = theirs > 0 ? size / theirs : 0;
      std::printf("%-46s %10zu %12.0f %12.0f %7.2f%s\n", (c.label + " " + link.name).c_str(), size, our_rate,
                  their_rate, their_rate > 0 ? our_rate / their_rate : 0.0,
                  ours < 0 || theirs < 0 ? "  (a run failed)" : "");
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
  std::filesystem::remove_all(root);
  return 0;
}
