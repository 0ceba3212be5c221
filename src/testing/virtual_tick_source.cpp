/*
 * Moves the virtual clock by explicit advances, idle calls and simulated sleeps, none of which
 * wait for real time.
 */
#include "testing/virtual_tick_source.h"

namespace talvern::platform {

void VirtualTickSource::Advance(int32_t ticks) {
  now_.store(static_cast<int32_t>((int64_t{now_.load(std::memory_order_relaxed)} + ticks) % kTicksPerDay),
             std::memory_order_relaxed);
}

void VirtualTickSource::IdleUntilWakeOrTick() {
  ++idle_calls_;
  if (IdleHook hook = CurrentIdleHook()) hook();
  // A pending wake is used up here and ends the idle without moving the clock.
  if (woken_.exchange(false, std::memory_order_acq_rel)) return;
  if (step_) {
    step_(*this);
  } else {
    Advance(1);
  }
}

void VirtualTickSource::SleepMilliseconds(uint32_t ms) {
  slept_ms_ += ms;
  // 1 tick = 65536 / 1193182 s, about 54.925 ms.
  const uint64_t total = uint64_t{ms_remainder_} + ms;
  const uint64_t ticks = total * 1193182 / 65536000;
  // Carries the unused part over: 100 ms gives 1 tick and leaves 46, so a further 9 ms gives the
  // next tick.
  ms_remainder_ = static_cast<uint32_t>(total - ticks * 65536000 / 1193182);
  Advance(static_cast<int32_t>(ticks));
}

}  // namespace talvern::platform
