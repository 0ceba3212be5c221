#pragma once
// Time-outs in BIOS ticks (about 18.2 a second) that survive the midnight
// rollover of the tick count.
#include <cstdint>

#include "platform/support/bios_ticks.h"

namespace talvern {

inline constexpr int32_t TicksPerDay = platform::kTicksPerDay;

struct TickTimer {
  int32_t StartTick = 0;
  int32_t ExpiryTick = 0;  // may exceed TicksPerDay when it runs past midnight
};

// Calibrated once at start-up; nothing depends on it (delays sleep on the host).
extern uint16_t LoopsPerMillisecond;

void StartTimer(TickTimer& timer, int32_t duration);
bool TimerDone(const TickTimer& timer);
int32_t TicksSince(const TickTimer& timer);
int32_t SecondsSince(const TickTimer& timer);
int32_t TicksToSeconds(int32_t ticks);
void DelayMilliseconds(uint16_t count);
void CalibrateDelay();

// The same rules against an explicit "now", for the callers above.
bool TimerDoneAt(const TickTimer& timer, int32_t now);
int32_t TicksSinceAt(const TickTimer& timer, int32_t now);

}  // namespace talvern
