// Text through the terminal onto the screen: 20 MB of text from an exec:
// line (cat on its own pty) through the emulated UART, the terminal loop and
// the emulator onto TALVERN's text screen, beside the same cat writing into
// a plain tmux pane of the same size, in the same run. The writer first
// says it is ready and waits (TALVERN's start-up shows its banner for two
// seconds); both are timed from the go to the text's last line on the pane,
// and to the writer's end. Plain cat into the pane itself swings widely on
// a shared machine, so ours and cat run in alternated pairs (seven unless
// PAIRS says otherwise) and the ratio is the median of the pairs' ratios,
// printed beside both medians and the pairs' spread.
//
//   screen_throughput [MB [PAIRS]]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "paired_runs.h"
#include "testing/shell_command.h"

namespace {

using Clock = std::chrono::steady_clock;

using talvern::bench::Median;
using talvern::bench::PairRatio;
using talvern::bench::PairRatios;
using talvern::testing::Quote;
using talvern::testing::Shell;

// Lines of a log, CR LF ended as a raw line carries them, then the marker.
void MakeText(const std::string& path, std::size_t size, const std::string& marker) {
  std::ofstream out(path, std::ios::binary);
  static const char* const kWords[] = {"serial", "port", "opened", "at", "115200", "baud", "transfer",
                                       "complete", "the", "quick", "brown", "fox", "jumps", "over", "lazy"};
  std::size_t written = 0;
  unsigned seed = 1;
  for (long line = 0; written < size; ++line) {
    std::string text = "[" + std::to_string(100000 + line) + "]";
    const int words = 4 + static_cast<int>(line % 9);
    for (int w = 0; w < words; ++w) {
      seed = seed * 1103515245 + 12345;
      text += ' ';
      text += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
    }
    text += "\r\n";
    out << text;
    written += text.size();
  }
  out << marker << "\r\n";
}

struct Result {
  double shown = -1;    // seconds until the marker was on the pane
  double written = -1;  // seconds until cat had written it all
};

// True once `text` is on the pane, within `seconds`.
bool WaitForText(const std::string& tmux, const std::string& text, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (Shell(tmux + " capture-pane -p -t main").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Runs `command` (the writer, or TALVERN with the writer on its line) in a
// fresh 80x25 tmux pane.
Result RunPane(const std::string& dir, const std::string& socket, const std::string& command,
               const std::string& ready, const std::string& marker) {
  const std::string tmux = "tmux -L " + socket + " -f " + Quote(dir + "/tmux.conf");
  // The last run's server may still be on its way out.
  Shell(tmux + " kill-server");
  Result r;
  Shell("cd " + Quote(dir) + " && " + tmux + " new-session -d -s main -x 80 -y 25 " + Quote(command));
  if (!WaitForText(tmux, ready, 30)) {
    Shell(tmux + " kill-server");
    return r;
  }
  const auto start = Clock::now();
  Shell(tmux + " wait-for -S go");
  // wait-for returns when cat has finished writing (or the server has gone).
  Shell("timeout 300 " + tmux + " wait-for done");
  r.written = std::chrono::duration<double>(Clock::now() - start).count();
  if (WaitForText(tmux, marker, 60)) r.shown = std::chrono::duration<double>(Clock::now() - start).count();
  Shell(tmux + " kill-server");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20) << 20;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string bin_dir = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  char pattern[] = "/tmp/talvern-screen-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::ofstream(dir + "/tmux.conf") << "set -g remain-on-exit on\n"
                                       "set -g default-terminal xterm-256color\n"
                                       "set -g status off\n"
                                       "set -g history-limit 0\n";
  const std::string socket = "talvern-screen-" + std::to_string(::getpid());
  const std::string marker = "END-OF-TEXT-" + std::to_string(::getpid());
  const std::string ready = "READY-" + std::to_string(::getpid());
  const std::string text = dir + "/text.txt";
  MakeText(text, size, marker);
  // The writer signals its end and then stays, so neither side sees the
  // line close while the last of the text is on its way.
  const std::string signal = "tmux -L " + socket + " wait-for ";
  const std::string writer = "echo " + ready + "; " + signal + "go; cat " + Quote(text) + "; " + signal +
                             "-S done; exec sleep 600";
  const std::string plain = "sh -c " + Quote(writer);
  std::printf("%-44s %10s %12s %12s %7s\n", "text onto an 80x25 screen", "size", "talvern B/s", "cat B/s", "ratio");
  bool ok = true;
  for (const char* emulation : {"vt", "ansi"}) {
    const std::string ours = Quote(bin_dir + "/talvern") + " --emulation=" + emulation + " " +
                             Quote("--com1=exec:" + writer);
    std::vector<double> our_shown, our_written, plain_shown, plain_written;
    for (int run = 0; run < pairs; ++run) {
      const Result a = RunPane(dir, socket, ours, ready, marker);
      our_shown.push_back(a.shown);
      our_written.push_back(a.written);
      const Result b = RunPane(dir, socket, plain, ready, marker);
      plain_shown.push_back(b.shown);
      plain_written.push_back(b.written);
    }
    auto row = [&](const std::string& label, const std::vector<double>& ours_s, const std::vector<double>& plain_s) {
      const double o = Median(ours_s), p = Median(plain_s);
      std::printf("%-44s %10zu %12.0f %12.0f %7.2f%s\n", label.c_str(), size, o > 0 ? size / o : 0,
                  p > 0 ? size / p : 0, PairRatio(ours_s, plain_s), o < 0 || p < 0 ? "  (a run failed)" : "");
    };
    row(std::string(emulation) + ": to the last line on the pane", our_shown, plain_shown);
    row("  to the writer's end", our_written, plain_written);
    std::vector<double> spread = PairRatios(our_shown, plain_shown);
    std::sort(spread.begin(), spread.end());
    std::printf("%-44s %10s ", "  pairs' ratios to the last line, in order", "");
    for (double r : spread) std::printf(" %.2f", r);
    std::printf("\n");
    std::fflush(stdout);
    ok = ok && Median(our_shown) > 0 && Median(plain_shown) > 0;
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
