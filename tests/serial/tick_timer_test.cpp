/*
 * Checks tick timers on a clock set by hand, so midnight, where the count returns to 0 after
 * 1573040 ticks, needs no waiting. A timer is done only when the clock is past its expiry, and a
 * clock below the start tick counts as one day later. Conversion to seconds and delays are covered
 * too.
 */
#include "serial/tick_timer.h"

#include <gtest/gtest.h>

#include "testing/virtual_tick_source.h"

namespace talvern {
namespace {

using platform::ScopedTickSource;
using platform::VirtualTickSource;

TEST(TickTimerTest, DurationIsCutToOneDay) {
  VirtualTickSource clock(500);
  ScopedTickSource scope(clock);
  TickTimer t;
  // 2000000 is more than a day's 1573040 ticks, so the expiry becomes 1573540.
  StartTimer(t, 2'000'000);
  EXPECT_EQ(t.StartTick, 500);
  EXPECT_EQ(t.ExpiryTick, 500 + TicksPerDay);
}

struct DoneCase {
  int32_t start;
  int32_t duration;
  int32_t now;
  bool done;
};

TEST(TickTimerTest, TimerDoneAcrossMidnight) {
  const DoneCase cases[] = {
      {1000, 10, 1010, false},
      {1000, 10, 1011, true},
      {1000, 0, 1000, false},  // not done until the count has moved
      {1000, 0, 1001, true},
      {1573000, 100, 1573039, false},
      {1573000, 100, 5, false},  // 5 + a day = 1573045 <= 1573100
      {1573000, 100, 60, false},
      {1573000, 100, 61, true},
      {1573000, 10, 0, true},  // expiry 1573010 passed by midnight
  };
  for (const auto& c : cases) {
    VirtualTickSource clock(c.start);
    ScopedTickSource scope(clock);
    TickTimer t;
    StartTimer(t, c.duration);
    // For 1573000 + 100 the expiry is 1573100. A clock of 60 stands for exactly that and is not
    // past it; 61 stands for 1573101.
    clock.Set(c.now);
    EXPECT_EQ(TimerDone(t), c.done) << c.start << "+" << c.duration << " at " << c.now;
  }
}

TEST(TickTimerTest, TicksSinceAcrossMidnight) {
  VirtualTickSource clock(1572000);
  ScopedTickSource scope(clock);
  TickTimer t;
  StartTimer(t, 5);
  clock.Set(100);
  // 100 + 1573040 - 1572000 = 1140.
  EXPECT_EQ(TicksSince(t), 1140);
  clock.Set(1572182);
  EXPECT_EQ(TicksSince(t), 182);
  EXPECT_EQ(SecondsSince(t), 10);
}

TEST(TickTimerTest, TicksToSecondsRoundsToNearest) {
  // At about 18.2 ticks a second, 9 ticks are 0.49 s and round down, 10 are 0.55 s and round up.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0}, {9, 0}, {10, 1}, {18, 1}, {182, 10}, {1092, 60}, {TicksPerDay, 86400},
  };
  for (auto [ticks, secs] : cases) EXPECT_EQ(TicksToSeconds(ticks), secs) << ticks;
}

TEST(TickTimerTest, DelaySleepsOnTheClockNotALoop) {
  VirtualTickSource clock(0);
  ScopedTickSource scope(clock);
  DelayMilliseconds(0);
  EXPECT_EQ(clock.slept_ms(), 0u);
  DelayMilliseconds(2000);
  EXPECT_EQ(clock.slept_ms(), 2000u);
  EXPECT_EQ(clock.Ticks(), 36);  // 2 s is 36.4 ticks
}

TEST(TickTimerTest, CalibrationStaysWithinItsCap) {
  CalibrateDelay();
  // The measured speed depends on the machine, so only the upper bound can be checked.
  EXPECT_LE(LoopsPerMillisecond, 909);
}

}  // namespace
}  // namespace talvern
