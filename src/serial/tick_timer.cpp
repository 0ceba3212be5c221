#include "serial/tick_timer.h"

namespace talvern {

uint16_t LoopsPerMillisecond = 0;

namespace {
int32_t Now() { return platform::BiosTickCount(); }
}  // namespace

void StartTimer(TickTimer& timer, int32_t duration) {
  if (duration > TicksPerDay) duration = TicksPerDay;
  timer.StartTick = Now();
  timer.ExpiryTick = timer.StartTick + duration;
}

bool TimerDoneAt(const TickTimer& timer, int32_t now) {
  if (now > timer.ExpiryTick) return true;
  // Midnight has passed since the start.
  return now < timer.StartTick && now + TicksPerDay > timer.ExpiryTick;
}

bool TimerDone(const TickTimer& timer) { return TimerDoneAt(timer, Now()); }

int32_t TicksSinceAt(const TickTimer& timer, int32_t now) {
  return now >= timer.StartTick ? now - timer.StartTick : TicksPerDay - timer.StartTick + now;
}

int32_t TicksSince(const TickTimer& timer) { return TicksSinceAt(timer, Now()); }

int32_t TicksToSeconds(int32_t ticks) {
  // 1675/92 is 18.2065 ticks a second; + 9 rounds to the nearest second.
  return static_cast<int32_t>((int64_t{ticks} + 9) * 92 / 1675);
}

int32_t SecondsSince(const TickTimer& timer) { return TicksToSeconds(TicksSince(timer)); }

void CalibrateDelay() {
  LoopsPerMillisecond = 50000;
  const uint16_t first = static_cast<uint16_t>(Now());
  // Wait for the start of a fresh tick, releasing the processor meanwhile.
  uint16_t start = static_cast<uint16_t>(Now());
  while (start == first) {
    platform::ReleaseTimeSlice();
    start = static_cast<uint16_t>(Now());
  }
  volatile uint32_t count = 0;
  uint32_t n = 0;
  do {
    n = count + 1;
    count = n;
  } while (n != LoopsPerMillisecond && static_cast<uint16_t>(Now()) == start);
  LoopsPerMillisecond = static_cast<uint16_t>(n / 55);
}

// A busy loop calibrated against a 50,000-iteration cap runs a thousand times
// too fast on any current processor, so delays sleep on the host clock.
void DelayMilliseconds(uint16_t count) {
  if (count == 0) return;
  platform::HostSleepMilliseconds(count);
}

}  // namespace talvern
