// ptyrelay: joins two peers, each on a pty of its own, the way a serial line
// between two terminals does. It reads a peer's output only as a pty reader
// would: one read at a time, the next only once the far pty has taken all of
// the last (and, with a rate, only as many bytes as the line has carried
// since), so a writer that outruns the line fills the kernel's queues and
// its own, as it would on a real port. Bits are flipped and bytes dropped by
// seed. Prints what it carried and when each peer ended.
//
//   ptyrelay [options] exec:COMMAND exec:COMMAND
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pty_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  long baud = 0;  // 0: as fast as the ptys take it
  uint64_t seed = 1;
  double bit_error_rate = 0;  // per bit
  double drop_rate = 0;       // per byte
  bool faults_ab = true, faults_ba = true;
  double timeout_s = 120;
  double grace_s = 15;
  std::string trace;  // file of what the line carried, each read stamped
  std::string peer[2];
};

// A read takes at most what a UART's receive FIFO and a driver's one pass
// would: a reader of a paced line never holds more than this in hand.
constexpr std::size_t kPacedRead = 64;
constexpr std::size_t kRead = 4096;

// The distance to the next event of probability `p` per trial (geometric).
uint64_t NextGap(std::mt19937_64& rng, double p) {
  if (p <= 0) return UINT64_MAX;
  if (p >= 1) return 0;
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return static_cast<uint64_t>(std::floor(std::log1p(-u) / std::log1p(-p)));
}

struct Direction {
  int from = 0, to = 1;
  bool faults = false;
  std::mt19937_64 rng;
  uint64_t bits_to_flip = UINT64_MAX;   // bits until the next flip
  uint64_t bytes_to_drop = UINT64_MAX;  // bytes until the next drop
  std::vector<uint8_t> hand;            // read, not yet taken by the far pty
  std::size_t handed = 0;
  double credit = 0;  // bytes the paced line has carried and we may read
  Clock::time_point credited = Clock::now();
  uint64_t read = 0, delivered = 0, flips = 0, drops = 0;
};

struct Peer : talvern::tools::PtyPeer {
  bool exited = false;
  bool eof = false;
  int status = 0;
  double exit_s = 0;
};

[[noreturn]] void Usage(int code) {
  std::fprintf(code ? stderr : stdout,
               "usage: ptyrelay [options] exec:COMMAND exec:COMMAND\n"
               "  --baud N          line rate, 10 bits a character (default: as fast as the ptys go)\n"
               "  --seed N          seed of the faults (default 1)\n"
               "  --bit-errors R    probability of each bit being flipped\n"
               "  --drop R          probability of each byte being lost\n"
               "  --faults ab|ba|both  directions the faults apply to (default both)\n"
               "  --timeout S       kill both peers after S seconds (default 120)\n"
               "  --grace S         how long one peer may run after the other ended (default 15)\n"
               "  --trace FILE      write what the line carried to FILE: per read, a line\n"
               "                    'SECONDS a>b|b>a COUNT' and then the COUNT bytes as damaged\n"
               "Exit status: 0 when both peers exited 0, else the first failing peer's status;\n"
               "124 on the time-out.\n");
  std::exit(code);
}

Options Parse(int argc, char** argv) {
  Options o;
  int peers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(2);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(0);
    } else if (a == "--baud") {
      o.baud = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--seed") {
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--bit-errors") {
      o.bit_error_rate = std::strtod(value().c_str(), nullptr);
    } else if (a == "--drop") {
      o.drop_rate = std::strtod(value().c_str(), nullptr);
    } else if (a == "--faults") {
      const std::string v = value();
      o.faults_ab = v == "ab" || v == "both";
      o.faults_ba = v == "ba" || v == "both";
    } else if (a == "--timeout") {
      o.timeout_s = std::strtod(value().c_str(), nullptr);
    } else if (a == "--grace") {
      o.grace_s = std::strtod(value().c_str(), nullptr);
    } else if (a == "--trace") {
      o.trace = value();
    } else if (a.rfind("exec:", 0) == 0 && peers < 2) {
      o.peer[peers++] = a.substr(5);
    } else {
      std::fprintf(stderr, "ptyrelay: unknown argument %s\n", a.c_str());
      Usage(2);
    }
  }
  if (peers != 2) Usage(2);
  return o;
}

// The line's damage to what was just read.
void Damage(const Options& o, Direction& d, const uint8_t* in, std::size_t n) {
  d.hand.clear();
  d.handed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t byte = in[i];
    if (d.faults) {
      if (d.bytes_to_drop == 0) {
        ++d.drops;
        d.bytes_to_drop = NextGap(d.rng, o.drop_rate);
        continue;
      }
      if (d.bytes_to_drop != UINT64_MAX) --d.bytes_to_drop;
      for (int bit = 0; bit < 8; ++bit) {
        if (d.bits_to_flip == 0) {
          byte ^= static_cast<uint8_t>(1u << bit);
          ++d.flips;
          d.bits_to_flip = NextGap(d.rng, o.bit_error_rate);
        } else if (d.bits_to_flip != UINT64_MAX) {
          --d.bits_to_flip;
        }
      }
    }
    d.hand.push_back(byte);
  }
}

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  Peer peers[2];
  for (int i = 0; i < 2; ++i) {
    if (!talvern::tools::SpawnOnPty(o.peer[i], peers[i])) {
      std::fprintf(stderr, "ptyrelay: cannot start %s: %s\n", o.peer[i].c_str(), std::strerror(errno));
      return 126;
    }
  }
  Direction dirs[2];
  for (int i = 0; i < 2; ++i) {
    dirs[i].from = i;
    dirs[i].to = 1 - i;
    dirs[i].faults = i == 0 ? o.faults_ab : o.faults_ba;
    dirs[i].rng.seed(o.seed * 2 + 1 + static_cast<uint64_t>(i));
    dirs[i].bits_to_flip = NextGap(dirs[i].rng, o.bit_error_rate);
    dirs[i].bytes_to_drop = NextGap(dirs[i].rng, o.drop_rate);
  }
  const double chars_per_s = o.baud > 0 ? o.baud / 10.0 : 0;
  std::FILE* trace = nullptr;
  if (!o.trace.empty() && !(trace = std::fopen(o.trace.c_str(), "wb"))) {
    std::fprintf(stderr, "ptyrelay: cannot write %s: %s\n", o.trace.c_str(), std::strerror(errno));
    return 2;
  }
  const auto started = Clock::now();
  Clock::time_point first_exit{};
  bool timed_out = false;
  uint8_t buf[kRead];

  for (;;) {
    const auto now = Clock::now();
    for (Direction& d : dirs) {
      if (chars_per_s > 0) {
        d.credit = std::min<double>(kPacedRead, d.credit + Seconds(d.credited, now) * chars_per_s);
        d.credited = now;
      }
      // Hand on what is in hand; the far pty takes what room it has.
      Peer& to = peers[d.to];
      while (d.handed < d.hand.size() && !to.eof) {
        const ssize_t w = ::write(to.master, d.hand.data() + d.handed, d.hand.size() - d.handed);
        if (w > 0) {
          d.handed += static_cast<std::size_t>(w);
          d.delivered += static_cast<uint64_t>(w);
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else {
          if (w < 0 && errno != EAGAIN) to.eof = true;
          break;
        }
      }
      if (to.eof || to.exited) d.handed = d.hand.size();  // nobody there: the bytes fall off the line
    }
    for (Peer& p : peers) {
      int status = 0;
      if (!p.exited && ::waitpid(p.pid, &status, WNOHANG) == p.pid) {
        p.exited = true;
        p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        p.exit_s = Seconds(started, now);
        if (first_exit == Clock::time_point{}) first_exit = now;
      }
    }
    const bool in_hand = dirs[0].handed < dirs[0].hand.size() || dirs[1].handed < dirs[1].hand.size();
    if (peers[0].exited && peers[1].exited && ((peers[0].eof && peers[1].eof) || !in_hand)) break;
    const bool grace_over = first_exit != Clock::time_point{} && Seconds(first_exit, now) > o.grace_s;
    if (Seconds(started, now) > o.timeout_s || grace_over) {
      timed_out = !grace_over;
      for (Peer& p : peers) {
        if (!p.exited) ::kill(-p.pid, SIGTERM);
      }
      for (Peer& p : peers) {
        for (int i = 0; i < 20 && !p.exited; ++i) {
          int status = 0;
          if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
            p.exited = true;
            p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          } else {
            ::usleep(50000);
          }
        }
        if (!p.exited) {
          ::kill(-p.pid, SIGKILL);
          ::waitpid(p.pid, nullptr, 0);
          p.exited = true;
          p.status = 137;
        }
        if (p.exit_s == 0) p.exit_s = Seconds(started, Clock::now());
      }
      break;
    }

    // Read a peer only when the last read has been taken, and on a paced
    // line only what it has carried meanwhile.
    pollfd fds[2];
    Clock::duration timeout = std::chrono::milliseconds(100);
    for (int i = 0; i < 2; ++i) {
      const Direction& out = dirs[i];
      const Direction& in = dirs[1 - i];
      fds[i].fd = peers[i].eof ? -1 : peers[i].master;
      fds[i].events = 0;
      fds[i].revents = 0;
      if (out.handed == out.hand.size()) {
        if (chars_per_s == 0 || out.credit >= 1) {
          fds[i].events |= POLLIN;
        } else {
          timeout = std::min(timeout, std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>((1 - out.credit) / chars_per_s)));
        }
      }
      if (in.handed < in.hand.size()) fds[i].events |= POLLOUT;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(fds, 2, &wait, nullptr);
    for (int i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      if (peers[i].eof || d.handed < d.hand.size()) continue;
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !peers[i].exited) continue;
      std::size_t want = kRead;
      if (chars_per_s > 0) {
        want = std::min<std::size_t>(kRead, static_cast<std::size_t>(d.credit));
        if (want == 0) continue;
      }
      const ssize_t r = ::read(peers[i].master, buf, want);
      if (r > 0) {
        d.read += static_cast<uint64_t>(r);
        if (chars_per_s > 0) d.credit -= static_cast<double>(r);
        Damage(o, d, buf, static_cast<std::size_t>(r));
        if (trace) {
          std::fprintf(trace, "%.6f %s %zu\n", Seconds(started, Clock::now()), i == 0 ? "a>b" : "b>a", d.hand.size());
          std::fwrite(d.hand.data(), 1, d.hand.size(), trace);
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR) || peers[i].exited) {
        peers[i].eof = true;  // ended, and nothing more to read
      }
    }
  }

  if (trace) std::fclose(trace);
  for (Peer& p : peers) {
    if (p.master >= 0) ::close(p.master);
    if (p.slave >= 0) ::close(p.slave);
  }
  for (const Direction& d : dirs) {
    std::fprintf(stderr, "ptyrelay: %s %llu bytes read, %llu delivered; %llu bit flips, %llu dropped\n",
                 d.from == 0 ? "a->b" : "b->a", static_cast<unsigned long long>(d.read),
                 static_cast<unsigned long long>(d.delivered), static_cast<unsigned long long>(d.flips),
                 static_cast<unsigned long long>(d.drops));
  }
  std::fprintf(stderr, "ptyrelay: a exited %d at %.2f s, b exited %d at %.2f s, %.2f s%s\n", peers[0].status,
               peers[0].exit_s, peers[1].status, peers[1].exit_s, Seconds(started, Clock::now()),
               timed_out ? " (timed out)" : "");
  if (timed_out) return 124;
  if (peers[0].status != 0) return peers[0].status;
  return peers[1].status;
}
