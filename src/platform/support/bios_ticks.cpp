#include "platform/support/bios_ticks.h"
#include "platform/support/host_clock.h"


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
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

class HostClock final : public TickSource {
 public:
  int32_t Ticks() override {
    return static_cast<int32_t>((TicksAt(MonotonicNanoseconds()) + offset_) % kTicksPerDay);
  }

  void IdleUntilWakeOrTick() override {
    RunWaitHooks(WaitKind::Idle);
    if (IdleHook hook = CurrentIdleHook()) hook();
    const int64_t next = TicksAt(MonotonicNanoseconds()) + 1;
    const auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(NanosOfTick(next)));
    // Each thread sees every wake-up: one idler taking it must not leave
    // another waiting for the tick.
    thread_local uint64_t seen = 0;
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
    if (waiters_.load() == 0) return;
    // Taking the lock orders the notify after a waiter's predicate check.
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

 private:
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
