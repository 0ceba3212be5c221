#pragma once
// A tick clock that moves only when told to, for tests. Idling advances it by
// one tick (or runs the installed step, e.g. a scripted peer), so every wait
// ends deterministically and nothing sleeps.
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/support/bios_ticks.h"

namespace talvern::platform {

class VirtualTickSource final : public TickSource {
 public:
  explicit VirtualTickSource(int32_t start = 0) : now_(start) {}

  int32_t Ticks() override { return now_.load(std::memory_order_relaxed); }
  void IdleUntilWakeOrTick() override;
  void SleepMilliseconds(uint32_t ms) override;
  // Safe from the dispatcher thread.
  void SignalWake() override { woken_.store(true, std::memory_order_release); }

  // Moves the clock on by `ticks`, wrapping at midnight.
  void Advance(int32_t ticks);
  void Set(int32_t tick) { now_.store(tick % kTicksPerDay, std::memory_order_relaxed); }
  // Called on every idle instead of the plain one-tick advance; it may feed
  // input and must move the clock or make progress itself.
  void SetIdleStep(std::function<void(VirtualTickSource&)> step) { step_ = std::move(step); }
  uint64_t idle_calls() const { return idle_calls_; }
  uint64_t slept_ms() const { return slept_ms_; }

 private:
  std::atomic<int32_t> now_;
  std::atomic<bool> woken_{false};
  uint64_t idle_calls_ = 0;
  uint64_t slept_ms_ = 0;
  uint32_t ms_remainder_ = 0;
  std::function<void(VirtualTickSource&)> step_;
};

// Installs a virtual clock for the lifetime of the scope.
class ScopedTickSource {
 public:
  explicit ScopedTickSource(TickSource& source) { SetTickSource(&source); }
  ~ScopedTickSource() { SetTickSource(nullptr); }
  ScopedTickSource(const ScopedTickSource&) = delete;
  ScopedTickSource& operator=(const ScopedTickSource&) = delete;
};

}  // namespace talvern::platform
