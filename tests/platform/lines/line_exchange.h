#pragma once
// Helpers for tests that move data through a HostLine: a listener that
// counts what the line reports, and an exchange loop that sends and receives
// at once, sleeping only on the line's own notifications (a lost wake-up
// shows as a time-out, not as a slow pass).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/lines/host_line.h"

namespace talvern::platform::testing {

// A new pty pair's master (blocking, close-on-exec) and its slave's name;
// the slave plays a serial device, the master its wire.
inline int OpenPtyMaster(std::string& slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) close(master);
    return -1;
  }
  slave = name;
  return master;
}

class RecordingListener : public LineListener {
 public:
  void LineRxReady() override { Bump([] {}); }
  void LineTxSpace() override { Bump([] {}); }
  void LineSignalsChanged(uint8_t deltas) override {
    Bump([&] { deltas_ |= deltas; });
  }

  uint64_t Sequence() {
    std::lock_guard lock(mutex_);
    return sequence_;
  }
  // Waits until something is reported after `seen`; false at the deadline.
  bool WaitAfter(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return sequence_ != seen; });
  }
  // Waits until the lines read `want` under `mask`.
  bool WaitSignals(const HostLine& line, uint8_t mask, uint8_t want, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const uint64_t seen = Sequence();
      if ((line.Signals() & mask) == want) return true;
      if (!WaitAfter(seen, deadline)) return (line.Signals() & mask) == want;
    }
  }
  // The deltas reported since the last call. The line changes its image
  // before its listener hears of it, so a caller that saw the change waits
  // (bounded) for the deltas it expects in `wait_for`.
  uint8_t TakeDeltas(uint8_t wait_for = 0, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return (deltas_ & wait_for) == wait_for; });
    const uint8_t d = deltas_;
    deltas_ = 0;
    return d;
  }

 private:
  template <class F>
  void Bump(F f) {
    std::lock_guard lock(mutex_);
    f();
    ++sequence_;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t sequence_ = 0;
  uint8_t deltas_ = 0;
};

inline std::vector<uint8_t> RandomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(i < 256 ? i : gen());  // every value early
  return v;
}

inline uint64_t Fnv1a(const std::vector<uint8_t>& v) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : v) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Sends `out` through the line while taking `in_size` bytes from it. Clean
// bytes only; returns what arrived (short on time-out).
inline std::vector<uint8_t> Exchange(HostLine& line, RecordingListener& listener, const std::vector<uint8_t>& out,
                                     std::size_t in_size, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> in(in_size);
  std::size_t sent = 0, got = 0;
  while (sent < out.size() || got < in_size) {
    const uint64_t seen = listener.Sequence();
    bool progress = false;
    if (sent < out.size()) {
      const std::size_t n = line.Write(out.data() + sent, out.size() - sent);
      sent += n;
      progress |= n > 0;
    }
    while (got < in_size) {
      uint8_t errors = 0;
      const std::size_t n = line.Read(in.data() + got, in_size - got, errors);
      if (n == 0) break;
      got += n;
      progress = true;
    }
    if (!progress && !listener.WaitAfter(seen, deadline)) break;
  }
  in.resize(got);
  return in;
}

// The far end: writes `out` to `fd` and reads `in_size` bytes from it, both
// at once, on a thread of its own. Blocking descriptors.
class FarEnd {
 public:
  FarEnd(int fd, std::vector<uint8_t> out, std::size_t in_size)
      : fd_(fd), out_(std::move(out)), in_(in_size) {
    writer_ = std::thread([this] {
      std::size_t done = 0;
      while (done < out_.size() && Ready(POLLOUT)) {
        const ssize_t n = write(fd_, out_.data() + done, out_.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
      }
    });
    reader_ = std::thread([this] {
      while (got_ < in_.size() && Ready(POLLIN)) {
        const ssize_t n = read(fd_, in_.data() + got_, in_.size() - got_);
        if (n <= 0) break;
        got_ += std::size_t(n);
      }
    });
  }
  ~FarEnd() { Join(); }
  void Join() {
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }
  std::vector<uint8_t> Received() {
    Join();
    in_.resize(got_);
    return in_;
  }

 private:
  // A stalled line fails the test instead of hanging it.
  bool Ready(short events) {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, 30000) > 0;
  }
  int fd_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
  std::size_t got_ = 0;
  std::thread writer_;
  std::thread reader_;
};

}  // namespace talvern::platform::testing
