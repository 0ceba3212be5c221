// linesim: relays bytes between two peers, each on its own pty, as a serial
// line would: optionally at a baud rate (10 bits a character), with a
// one-way latency, and with seeded faults (bit errors, dropped bytes, bursts,
// inserted garbage). Prints what it did when both peers have ended.
//
//   linesim [options] PEER PEER
//
// A peer is exec:COMMAND (its own pty as controlling terminal, raw) or
// socket:COMMAND (standard input and output on a socket: for peers that
// flush their terminal on exit and would lose their last reply).
//
// --kermit-fault ACTION:TYPE[:N] works on whole Kermit packets: the Nth Y
// that answers a TYPE packet (S, F, D, Z, B) is dropped, turned into an N,
// or sent twice.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "pty_peer.h"
#include "transfer/kermit/kermit_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  long baud = 0;          // 0: as fast as the ptys go
  double latency_ms = 0;  // one way
  uint64_t seed = 1;
  double bit_error_rate = 0;  // per bit
  double drop_rate = 0;       // per byte
  double burst_rate = 0;      // per byte: a burst of damaged bytes starts
  int burst_length = 8;
  double garbage_rate = 0;  // per byte: a random byte is inserted before it
  uint64_t stall_after = 0;  // bytes: then the line holds once for stall_s
  double stall_s = 0;
  bool faults_ab = true, faults_ba = true;
  double timeout_s = 120;
  double grace_s = 15;  // after one peer ends, how long the other may run on
  bool quiet = false;
  bool hangup = false;  // a peer's end closes the other's line, as a remote shell's does
  std::string trace;  // file: what each side wrote, when
  std::string peer[2];
  struct KermitFault {
    char action;   // 'd' drop, 'n' into a NAK, '2' twice
    char answers;  // the packet type the Y answers
    int nth;
  };
  std::vector<KermitFault> kermit_faults;
};

struct Stats {
  uint64_t bytes_in = 0, bytes_out = 0, bit_errors = 0, dropped = 0, bursts = 0, garbage = 0, stalls = 0;
};

struct Pending {
  Clock::time_point due;
  uint8_t byte;
};

struct Direction {
  int from = 0, to = 1;
  bool faults = false;
  std::mt19937_64 rng;
  std::deque<Pending> queue;
  // A line with no rate, latency or faults carries the bytes alone, in
  // runs: a timed entry a byte would make the relay the slowest part of a
  // fast link, and a benchmark would time it rather than the peers.
  bool transparent = false;
  std::vector<uint8_t> run;
  std::size_t run_head = 0;
  std::size_t Queued() const { return transparent ? run.size() - run_head : queue.size(); }
  Clock::time_point line_free = Clock::now();
  int burst_left = 0;
  bool stalled = false;
  Stats stats;
};

struct Peer : talvern::tools::PtyPeer {
  bool exited = false;
  bool eof = false;
  int status = 0;
};

[[noreturn]] void Usage(int code) {
  std::fprintf(code ? stderr : stdout,
               "usage: linesim [options] PEER PEER   (PEER: exec:COMMAND on a pty, socket:COMMAND)\n"
               "  --baud N          line rate, 10 bits a character (default: unlimited)\n"
               "  --latency MS      one-way latency in milliseconds\n"
               "  --seed N          seed of the fault generator (default 1)\n"
               "  --bit-errors R    probability of each bit being flipped\n"
               "  --drop R          probability of each byte being lost\n"
               "  --burst R[,LEN]   probability of a burst of LEN damaged bytes (default 8)\n"
               "  --garbage R       probability of a random byte inserted before each byte\n"
               "  --stall N,S       after N bytes the line carries nothing for S seconds, once\n"
               "  --faults ab|ba|both  directions the faults apply to (default both)\n"
               "  --timeout S       give up and kill both peers after S seconds (default 120)\n"
               "  --grace S         how long one peer may run after the other ended (default 15)\n"
               "  --quiet           no summary\n"
               "  --hangup          once a peer has ended and its output is delivered, hang up on the other\n"
               "  --trace FILE      log what each peer writes, with times\n"
               "  --kermit-fault ACTION:TYPE[:N]  drop|nak|dup the Nth Y answering a TYPE packet\n"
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
    if (a == "--help" || a == "-h") Usage(0);
    else if (a == "--baud") o.baud = std::strtol(value().c_str(), nullptr, 10);
    else if (a == "--latency") o.latency_ms = std::strtod(value().c_str(), nullptr);
    else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--bit-errors") o.bit_error_rate = std::strtod(value().c_str(), nullptr);
    else if (a == "--drop") o.drop_rate = std::strtod(value().c_str(), nullptr);
    else if (a == "--garbage") o.garbage_rate = std::strtod(value().c_str(), nullptr);
    else if (a == "--stall") {
      const std::string v = value();
      char* end = nullptr;
      o.stall_after = std::strtoull(v.c_str(), &end, 10);
      if (end && *end == ',') o.stall_s = std::strtod(end + 1, nullptr);
    }
    else if (a == "--burst") {
      const std::string v = value();
      char* end = nullptr;
      o.burst_rate = std::strtod(v.c_str(), &end);
      if (end && *end == ',') o.burst_length = std::atoi(end + 1);
    } else if (a == "--faults") {
      const std::string v = value();
      o.faults_ab = v == "ab" || v == "both";
      o.faults_ba = v == "ba" || v == "both";
    } else if (a == "--timeout") o.timeout_s = std::strtod(value().c_str(), nullptr);
    else if (a == "--grace") o.grace_s = std::strtod(value().c_str(), nullptr);
    else if (a == "--quiet") o.quiet = true;
    else if (a == "--hangup") o.hangup = true;
    else if (a == "--trace") o.trace = value();
    else if (a == "--kermit-fault") {
      const std::string v = value();
      const auto colon = v.find(':');
      if (colon == std::string::npos || colon + 1 >= v.size()) Usage(2);
      const std::string action = v.substr(0, colon);
      Options::KermitFault f{action == "drop" ? 'd' : action == "nak" ? 'n' : action == "dup" ? '2' : '?',
                             v[colon + 1], 1};
      if (f.action == '?') Usage(2);
      if (colon + 2 < v.size() && v[colon + 2] == ':') f.nth = std::atoi(v.c_str() + colon + 3);
      o.kermit_faults.push_back(f);
    }
    else if (a.rfind("exec:", 0) == 0 && peers < 2) o.peer[peers++] = a;
    else if (a.rfind("socket:", 0) == 0 && peers < 2) o.peer[peers++] = a;
    else {
      std::fprintf(stderr, "linesim: unknown argument %s\n", a.c_str());
      Usage(2);
    }
  }
  if (peers != 2) Usage(2);
  return o;
}

// The peer's standard input and output are one end of a socket pair: no
// terminal between, nothing of a pty's line discipline. Its standard error
// stays ours.
bool SpawnOnSocket(const std::string& command, Peer& peer) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    ::dup2(sv[1], 0);
    ::dup2(sv[1], 1);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(sv[1]);
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  peer.pid = pid;
  peer.master = sv[0];
  return true;
}

bool Chance(std::mt19937_64& rng, double p) {
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p;
}

// Applies the faults to one byte on its way; appends what goes on the line.
void Carry(const Options& o, Direction& d, uint8_t byte, Clock::time_point now) {
  ++d.stats.bytes_in;
  std::vector<uint8_t> out;
  if (d.faults && o.stall_s > 0 && !d.stalled && d.stats.bytes_in > o.stall_after) {
    d.stalled = true;
    ++d.stats.stalls;
    d.line_free = std::max(now, d.line_free) +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.stall_s));
  }
  if (d.faults) {
    if (Chance(d.rng, o.garbage_rate)) {
      out.push_back(static_cast<uint8_t>(d.rng()));
      ++d.stats.garbage;
    }
    if (Chance(d.rng, o.drop_rate)) {
      ++d.stats.dropped;
    } else {
      if (d.burst_left == 0 && Chance(d.rng, o.burst_rate)) {
        d.burst_left = o.burst_length;
        ++d.stats.bursts;
      }
      if (d.burst_left > 0) {
        --d.burst_left;
        byte = static_cast<uint8_t>(d.rng());
      }
      for (int bit = 0; bit < 8; ++bit) {
        if (Chance(d.rng, o.bit_error_rate)) {
          byte ^= static_cast<uint8_t>(1u << bit);
          ++d.stats.bit_errors;
        }
      }
      out.push_back(byte);
    }
  } else {
    out.push_back(byte);
  }
  const auto latency = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(o.latency_ms));
  const auto char_time = o.baud > 0 ? std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(10.0 / static_cast<double>(o.baud)))
                                    : Clock::duration::zero();
  for (uint8_t b : out) {
    // A character leaves when the line is free, and arrives a latency later.
    const auto start = std::max(now, d.line_free);
    d.line_free = start + char_time;
    d.queue.push_back({d.line_free + latency, b});
  }
}

// Finds Kermit packets in one direction, so a scripted fault can act on
// a whole acknowledgement; other bytes pass at once.
struct KermitScan {
  std::vector<uint8_t> packet;  // from its mark, while one is being read
  char last_type = 0;           // of the last whole packet this way
  int hits[128] = {};           // Ys seen, by the type they answered
};

void CarryAll(const Options& o, Direction& d, const std::vector<uint8_t>& bytes, Clock::time_point now) {
  for (uint8_t b : bytes) Carry(o, d, b, now);
}

// The packet is whole: pass it, or apply the fault meant for it.
void KermitPacket(const Options& o, Direction& d, KermitScan& self, const KermitScan& other, Clock::time_point now) {
  std::vector<uint8_t> p;
  p.swap(self.packet);
  const char type = static_cast<char>(p[3]);
  self.last_type = type;
  if (type == 'Y') {
    const char answers = other.last_type;
    const int hit = ++self.hits[static_cast<uint8_t>(answers) & 127];
    for (const Options::KermitFault& f : o.kermit_faults) {
      if (f.answers != answers || f.nth != hit) continue;
      if (f.action == 'd') return;
      if (f.action == '2') CarryAll(o, d, p, now);
      if (f.action == 'n') {
        // An empty NAK with the same SEQ and check type; an empty Y shows
        // the type by its length (one with data is taken as type 1).
        const std::size_t len = p[1] - 32u;
        const uint8_t chkt = len - 2 <= 3 ? static_cast<uint8_t>('0' + (len - 2)) : '1';
        std::vector<uint8_t> nak = {p[0], static_cast<uint8_t>(32 + 2 + talvern::kermit::CheckLength(chkt)), p[2], 'N'};
        uint8_t check[3];
        const std::size_t n = talvern::kermit::MakeCheck(chkt, &nak[1], 3, check);
        nak.insert(nak.end(), check, check + n);
        CarryAll(o, d, nak, now);
        return;
      }
    }
  }
  CarryAll(o, d, p, now);
}

void KermitFeed(const Options& o, Direction& d, KermitScan& self, const KermitScan& other, uint8_t byte,
                Clock::time_point now) {
  if (self.packet.empty()) {
    if (byte == talvern::kermit::kMark) {
      self.packet.push_back(byte);
    } else {
      Carry(o, d, byte, now);
    }
    return;
  }
  if (byte == talvern::kermit::kMark) {  // a new packet: the old one was cut short
    CarryAll(o, d, self.packet, now);
    self.packet.assign(1, byte);
    return;
  }
  self.packet.push_back(byte);
  const std::size_t len = self.packet[1] - 32u;
  if (self.packet[1] < 32 + 3 || len > 95) {
    std::vector<uint8_t> p;
    p.swap(self.packet);
    CarryAll(o, d, p, now);
    return;
  }
  if (self.packet.size() == 2 + len) KermitPacket(o, d, self, other, now);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  Peer peers[2];
  for (int i = 0; i < 2; ++i) {
    const bool on_socket = o.peer[i].rfind("socket:", 0) == 0;
    const std::string command = o.peer[i].substr(on_socket ? 7 : 5);
    if (!(on_socket ? SpawnOnSocket(command, peers[i]) : talvern::tools::SpawnOnPty(command, peers[i]))) {
      std::fprintf(stderr, "linesim: cannot start %s: %s\n", o.peer[i].c_str(), std::strerror(errno));
      return 126;
    }
  }
  Direction dirs[2];
  dirs[0].from = 0;
  dirs[0].to = 1;
  dirs[0].faults = o.faults_ab;
  dirs[0].rng.seed(o.seed * 2 + 1);
  dirs[1].from = 1;
  dirs[1].to = 0;
  dirs[1].faults = o.faults_ba;
  dirs[1].rng.seed(o.seed * 2 + 2);
  const bool clean = o.bit_error_rate <= 0 && o.drop_rate <= 0 && o.burst_rate <= 0 && o.garbage_rate <= 0 &&
                     o.stall_s <= 0;
  for (Direction& d : dirs) {
    d.transparent = o.baud <= 0 && o.latency_ms <= 0 && o.kermit_faults.empty() && (!d.faults || clean);
  }

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout_s));
  Clock::time_point first_exit{};
  bool timed_out = false;
  // A line holds little: with a rate, at most a quarter second of it waits
  // here, so the sender feels the line's pace as it would a UART's.
  const std::size_t kQueueLimit =
      o.baud > 0 ? std::max<std::size_t>(64, static_cast<std::size_t>(o.baud / 40)) : 64 * 1024;
  uint8_t buf[4096];
  KermitScan scans[2];
  auto feed = [&](int i, uint8_t byte, Clock::time_point now) {
    if (o.kermit_faults.empty()) {
      Carry(o, dirs[i], byte, now);
    } else {
      KermitFeed(o, dirs[i], scans[i], scans[1 - i], byte, now);
    }
  };
  auto feed_all = [&](int i, const uint8_t* bytes, ssize_t n, Clock::time_point now) {
    Direction& d = dirs[i];
    if (!d.transparent) {
      for (ssize_t k = 0; k < n; ++k) feed(i, bytes[k], now);
      return;
    }
    d.stats.bytes_in += static_cast<uint64_t>(n);
    d.run.insert(d.run.end(), bytes, bytes + n);
  };
  FILE* trace = o.trace.empty() ? nullptr : std::fopen(o.trace.c_str(), "w");

  for (;;) {
    const auto now = Clock::now();
    // Deliver what is due.
    for (Direction& d : dirs) {
      Peer& to = peers[d.to];
      if (d.transparent) {
        const std::size_t n = d.Queued();
        if (n == 0) continue;
        ssize_t w = static_cast<ssize_t>(n);
        if (!to.eof) {
          w = ::write(to.master, d.run.data() + d.run_head, n);
          if (w > 0) {
            d.stats.bytes_out += static_cast<uint64_t>(w);
          } else if (errno != EAGAIN && errno != EINTR) {
            to.eof = true;
          }
        }
        if (to.eof) w = static_cast<ssize_t>(n);  // nobody there any more: the bytes fall off the line
        if (w > 0) d.run_head += static_cast<std::size_t>(w);
        if (d.run_head == d.run.size()) {
          d.run.clear();
          d.run_head = 0;
        } else if (d.run_head >= 64 * 1024) {
          d.run.erase(d.run.begin(), d.run.begin() + static_cast<long>(d.run_head));
          d.run_head = 0;
        }
        continue;
      }
      std::size_t n = 0;
      while (n < d.queue.size() && n < sizeof buf && d.queue[n].due <= now) {
        buf[n] = d.queue[n].byte;
        ++n;
      }
      if (n == 0) continue;
      if (to.eof) {  // nobody there any more: the bytes fall off the line
        d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<long>(n));
        continue;
      }
      const ssize_t w = ::write(to.master, buf, n);
      if (w > 0) {
        d.queue.erase(d.queue.begin(), d.queue.begin() + w);
        d.stats.bytes_out += static_cast<uint64_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        to.eof = true;
      }
    }
    // Reap peers.
    for (Peer& p : peers) {
      if (p.exited) continue;
      int status = 0;
      if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
        p.exited = true;
        p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (first_exit == Clock::time_point{}) first_exit = now;
      }
    }
    const bool all_done = peers[0].exited && peers[1].exited && peers[0].eof && peers[1].eof;
    if (all_done) break;
    if (peers[0].exited && peers[1].exited && dirs[0].Queued() == 0 && dirs[1].Queued() == 0) {
      // Both gone; whatever is left unread on their ptys goes nowhere.
      break;
    }
    const bool grace_over =
        first_exit != Clock::time_point{} &&
        now - first_exit > std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.grace_s));
    if (now > deadline || grace_over) {
      timed_out = now > deadline;
      for (Peer& p : peers) {
        if (!p.exited) ::kill(-p.pid, SIGTERM);
      }
      for (Peer& p : peers) {
        if (p.exited) continue;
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
      }
      break;
    }
    // Wait for input, room, or the next due byte.
    pollfd fds[2];
    // To the nanosecond: a wait rounded to whole milliseconds would deliver
    // each paced byte and each reply up to two milliseconds late.
    Clock::duration timeout = std::chrono::milliseconds(100);
    for (int i = 0; i < 2; ++i) {
      fds[i].fd = peers[i].eof ? -1 : peers[i].master;
      fds[i].events = 0;
      fds[i].revents = 0;
      const Direction& out_dir = dirs[i];       // from peer i
      const Direction& in_dir = dirs[1 - i];    // to peer i
      if (out_dir.Queued() < kQueueLimit) fds[i].events |= POLLIN;
      if (in_dir.Queued() > 0) {
        const auto due = in_dir.transparent ? now : in_dir.queue.front().due;
        if (due <= now) {
          fds[i].events |= POLLOUT;
        } else {
          timeout = std::min(timeout, due - now);
        }
      }
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(fds, 2, &wait, nullptr);
    const auto after = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (peers[i].eof || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (dirs[i].Queued() >= kQueueLimit) continue;
      const ssize_t r = ::read(peers[i].master, buf, sizeof buf);
      if (r > 0) {
        if (trace) {
          std::fprintf(trace, "%10.6f %s %4zd:", std::chrono::duration<double>(after - started).count(),
                       i == 0 ? "a->b" : "b->a", r);
          for (ssize_t k = 0; k < std::min<ssize_t>(r, 12); ++k) std::fprintf(trace, " %02x", buf[k]);
          std::fprintf(trace, "%s\n", r > 12 ? " ..." : "");
        }
        feed_all(i, buf, r, after);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        peers[i].eof = true;
      }
    }
    // A peer that has ended and whose output is all read is gone.
    for (int i = 0; i < 2; ++i) {
      if (!peers[i].exited || peers[i].eof) continue;
      const ssize_t r = ::read(peers[i].master, buf, sizeof buf);
      if (r > 0) {
        feed_all(i, buf, r, after);
      } else if (r == 0 || errno != EINTR) {
        peers[i].eof = true;
      }
    }
    for (int i = 0; i < 2 && o.hangup; ++i) {
      Peer& other = peers[1 - i];
      if (!peers[i].exited || !peers[i].eof || dirs[i].Queued() > 0 || other.master < 0) continue;
      ::close(other.slave);
      ::close(other.master);
      other.slave = other.master = -1;
      other.eof = true;
    }
  }

  if (trace) std::fclose(trace);
  for (Peer& p : peers) {
    if (p.master < 0) continue;
    if (p.master >= 0) ::close(p.master);
    if (p.slave >= 0) ::close(p.slave);
  }
  if (!o.quiet) {
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    for (int i = 0; i < 2; ++i) {
      const Stats& s = dirs[i].stats;
      std::fprintf(stderr,
                   "linesim: %s %llu bytes in, %llu delivered; %llu bit errors, %llu dropped, %llu bursts, "
                   "%llu garbage, %llu stalls\n",
                   i == 0 ? "a->b" : "b->a", static_cast<unsigned long long>(s.bytes_in),
                   static_cast<unsigned long long>(s.bytes_out), static_cast<unsigned long long>(s.bit_errors),
                   static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.bursts),
                   static_cast<unsigned long long>(s.garbage), static_cast<unsigned long long>(s.stalls));
    }
    std::fprintf(stderr, "linesim: a exited %d, b exited %d, %.2f s%s\n", peers[0].status, peers[1].status, secs,
                 timed_out ? " (timed out)" : "");
  }
  if (timed_out) return 124;
  if (peers[0].status != 0) return peers[0].status;
  return peers[1].status;
}
