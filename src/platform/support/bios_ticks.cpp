#include "platform/support/bios_ticks.h"
#include "platform/support/host_clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>

namespace talvern::platform {
namespace {

constexpr int64_t kPitHz = 1193182;
constexpr int64_t kTickDivisor = 65536;

// Ticks elapsed since the monotonic epoch, as the PIT would count them.
int64_t TicksAt(int64_t nanos) {
  // nanos * 1193182 overflows 64 bits after ~89 days of uptime; split it.
  const int64_t secs = nanos / 1'000'000'000;
  const int64_t rem = nanos % 1'000'000'000;
  return (secs * kPitHz + rem * kPitHz / 1'000'000'000) / kTickDivisor;
}

// Nanosecond instant at which monotonic tick `tick` begins.
int64_t NanosOfTick(int64_t tick) {
  const int64_t pit = tick * kTickDivisor;  // PIT counts
  const int64_t secs = pit / kPitHz;
  const int64_t rem = pit % kPitHz;
  return secs * 1'000'000'000 + (rem * 1'000'000'000 + kPitHz - 1) / kPitHz;
}

int64_t MidnightOffsetTicks() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int64_t secs = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // Line the offset up so that the monotonic tick now reads as that time.
  return (secs * kPitHz / kTickDivisor - TicksAt(MonotonicNanoseconds())) % kTicksPerDay + kTicksPerDay;
}

// The registered inputs. The idle call holds the mutex while it looks at
// them or hands one its readiness, so a removal waits for that to end.
std::mutex inputs_mutex;
IdleInput* inputs[kMaxIdleInputs] = {};
std::atomic<int> input_count{0};

class HostClock final : public TickSource {
 public:
  HostClock() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  int32_t Ticks() override {
    return static_cast<int32_t>((TicksAt(MonotonicNanoseconds()) + offset_) % kTicksPerDay);
  }

  void IdleUntilWakeOrTick() override {
    RunWaitHooks(WaitKind::Idle);
    if (IdleHook hook = CurrentIdleHook()) hook();
    const int64_t deadline_ns = NanosOfTick(TicksAt(MonotonicNanoseconds()) + 1);
    // Each thread sees every wake-up: one idler taking it must not leave
    // another waiting for the tick.
    thread_local uint64_t seen = 0;
    // One idler at a time waits on the inputs as well; any other waits as before.
    if (input_count.load(std::memory_order_relaxed) > 0 && wake_fd_ >= 0 && !input_waiter_.exchange(true)) {
      IdleOnInputs(deadline_ns, seen);
      input_waiter_.store(false);
      seen = wakes_.load();
      return;
    }
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
    waiters_.fetch_add(1);
    {
      std::unique_lock lock(mutex_);
      // steady_clock is CLOCK_MONOTONIC on Linux, so the deadline is exact.
      wake_.wait_until(lock, deadline, [this] { return wakes_.load() != seen; });
    }
    waiters_.fetch_sub(1);
    seen = wakes_.load();
  }

  void SleepMilliseconds(uint32_t ms) override {
    RunWaitHooks(WaitKind::Pause);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // Called for every interrupt, so it costs two atomics when nobody idles.
  // Both sides are sequentially consistent: either the waker sees the
  // waiter, or the waiter sees the new count before it blocks.
  void SignalWake() override {
    wakes_.fetch_add(1);
    if (input_waiting_.load()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t r = write(wake_fd_, &one, sizeof one);
    }
    if (waiters_.load() == 0) return;
    // Taking the lock orders the notify after a waiter's predicate check.
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

 private:
  // Waits for a wake-up, the deadline or input; input is taken in here, on
  // the waiting thread, and each input at most once a call, so one that
  // stays readable (its queue full, its far end gone) cannot keep us awake.
  void IdleOnInputs(int64_t deadline_ns, uint64_t seen) {
    pollfd fds[1 + kMaxIdleInputs];
    IdleInput* polled[1 + kMaxIdleInputs];
    IdleInput* taken[kMaxIdleInputs] = {};
    int taken_count = 0;
    input_waiting_.store(true);
    while (wakes_.load() == seen) {
      const int64_t left = deadline_ns - MonotonicNanoseconds();
      if (left <= 0) break;
      int n = 0;
      fds[n++] = {wake_fd_, POLLIN, 0};
      {
        std::lock_guard lock(inputs_mutex);
        for (IdleInput* input : inputs) {
          if (!input || std::find(taken, taken + taken_count, input) != taken + taken_count) continue;
          const int fd = input->IdleReadDescriptor();
          if (fd < 0) continue;
          polled[n] = input;
          fds[n++] = {fd, POLLIN, 0};
        }
      }
      const timespec timeout{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
      const int ready = ppoll(fds, nfds_t(n), &timeout, nullptr);
      if (ready == 0) break;
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
      }
      // The input's own interrupt wakes this thread, which needs no write.
      input_waiting_.store(false);
      {
        std::lock_guard lock(inputs_mutex);
        for (int i = 1; i < n; ++i) {
          // One removed meanwhile is not called again.
          if (std::find(std::begin(inputs), std::end(inputs), polled[i]) == std::end(inputs)) continue;
          const bool ready = fds[i].revents != 0;
          if (ready) taken[taken_count++] = polled[i];
          polled[i]->IdleReadEnd(ready);
        }
      }
      input_waiting_.store(true);
    }
    input_waiting_.store(false);
  }

  const int wake_fd_;
  // The one idler in IdleOnInputs.
  std::atomic<bool> input_waiter_{false};
  // It is in (or on its way to) ppoll: a wake-up must write wake_fd_.
  std::atomic<bool> input_waiting_{false};
  const int64_t offset_ = MidnightOffsetTicks();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> wakes_{0};
  std::atomic<int> waiters_{0};
};

std::atomic<TickSource*> current_source{nullptr};
std::atomic<IdleHook> idle_hook{nullptr};
std::atomic<WaitEntryHook> wait_entry_hook{nullptr};

void EnterWait(const char* what, bool deliver) {
  if (WaitEntryHook hook = wait_entry_hook.load(std::memory_order_acquire)) hook(what, deliver);
}
constexpr int kMaxWaitHooks = 4;
std::atomic<WaitHook> wait_hooks[kMaxWaitHooks] = {};

}  // namespace

bool AddIdleInput(IdleInput* input) {
  std::lock_guard lock(inputs_mutex);
  for (IdleInput*& slot : inputs) {
    if (slot == input) return true;
  }
  for (IdleInput*& slot : inputs) {
    if (!slot) {
      slot = input;
      input_count.fetch_add(1);
      return true;
    }
  }
  return false;
}

void RemoveIdleInput(IdleInput* input) {
  // Taking the mutex waits for an idle call that is handing it readiness; one
  // still in ppoll on its descriptor never calls it again.
  std::lock_guard lock(inputs_mutex);
  for (IdleInput*& slot : inputs) {
    if (slot == input) {
      slot = nullptr;
      input_count.fetch_sub(1);
    }
  }
}

TickSource& HostTickSource() {
  // Never destroyed: a line's thread may still wake the clock while the
  // program's statics are being torn down at exit.
  static HostClock* const clock = new HostClock;
  return *clock;
}

TickSource& CurrentTickSource() {
  TickSource* source = current_source.load(std::memory_order_acquire);
  return source ? *source : HostTickSource();
}

void SetTickSource(TickSource* source) { current_source.store(source, std::memory_order_release); }

void ReleaseTimeSlice() {
  EnterWait("ReleaseTimeSlice", true);
  CurrentTickSource().IdleUntilWakeOrTick();
}

void HostSleepMilliseconds(uint32_t ms) {
  EnterWait("HostSleepMilliseconds", false);
  CurrentTickSource().SleepMilliseconds(ms);
}

void SetWaitEntryHook(WaitEntryHook hook) { wait_entry_hook.store(hook, std::memory_order_release); }

void SetIdleHook(IdleHook before) { idle_hook.store(before); }
IdleHook CurrentIdleHook() { return idle_hook.load(); }

bool AddWaitHook(WaitHook hook) {
  for (auto& slot : wait_hooks) {
    if (slot.load() == hook) return true;
  }
  for (auto& slot : wait_hooks) {
    WaitHook empty = nullptr;
    if (slot.compare_exchange_strong(empty, hook)) return true;
  }
  return false;
}

void RemoveWaitHook(WaitHook hook) {
  for (auto& slot : wait_hooks) {
    WaitHook expected = hook;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

void RunWaitHooks(WaitKind kind) {
  for (auto& slot : wait_hooks) {
    if (WaitHook hook = slot.load()) hook(kind);
  }
}

}  // namespace talvern::platform
