#include "platform/support/bios_ticks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/virtual_tick_source.h"

namespace talvern::platform {
namespace {

TEST(VirtualTickSourceTest, RollsOverAtMidnight) {
  VirtualTickSource clock(kTicksPerDay - 2);
  ScopedTickSource scope(clock);
  EXPECT_EQ(BiosTickCount(), kTicksPerDay - 2);
  ReleaseTimeSlice();
  EXPECT_EQ(BiosTickCount(), kTicksPerDay - 1);
  ReleaseTimeSlice();
  EXPECT_EQ(BiosTickCount(), 0);
  clock.Advance(kTicksPerDay + 7);
  EXPECT_EQ(BiosTickCount(), 7);
}

TEST(VirtualTickSourceTest, WakeBeforeIdleReturnsAtOnce) {
  VirtualTickSource clock(10);
  ScopedTickSource scope(clock);
  SignalWake();
  ReleaseTimeSlice();
  EXPECT_EQ(BiosTickCount(), 10);  // the sticky wake-up, not a tick
  ReleaseTimeSlice();
  EXPECT_EQ(BiosTickCount(), 11);
}

TEST(HostTickSourceTest, TicksAreWithinADayAndMoveAt18Hz) {
  TickSource& host = HostTickSource();
  const int32_t first = host.Ticks();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, kTicksPerDay);
  const auto start = std::chrono::steady_clock::now();
  int32_t now = first;
  while ((now = host.Ticks()) == first) host.IdleUntilWakeOrTick();
  int idles = 0;
  const int32_t fresh = now;
  while (host.Ticks() == fresh) {
    host.IdleUntilWakeOrTick();
    ++idles;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // One full tick is ~55 ms; blocking idles take a handful of calls, not a spin.
  EXPECT_LT(idles, 5);
  EXPECT_LT(elapsed, std::chrono::milliseconds(500));
}

TEST(HostTickSourceTest, StickyWakeEndsTheNextIdleAtOnce) {
  TickSource& host = HostTickSource();
  host.SignalWake();
  const auto start = std::chrono::steady_clock::now();
  host.IdleUntilWakeOrTick();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(HostTickSourceTest, WakeFromAnotherThreadEndsTheIdle) {
  TickSource& host = HostTickSource();
  // Start each attempt at a fresh tick so a tick boundary cannot explain it.
  const int32_t t = host.Ticks();
  while (host.Ticks() == t) host.IdleUntilWakeOrTick();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host.SignalWake();
  });
  const auto start = std::chrono::steady_clock::now();
  host.IdleUntilWakeOrTick();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  waker.join();
  EXPECT_LT(elapsed, std::chrono::milliseconds(40));
}

}  // namespace
}  // namespace talvern::platform

namespace talvern::platform {
namespace {

TEST(HostTickSourceTest, OneWakeEndsTheIdleOfEveryWaitingThread) {
  TickSource& host = HostTickSource();
  std::atomic<int> ready{0};
  std::atomic<int32_t> returned_at[2] = {-1, -1};
  auto idler = [&](int i) {
    host.IdleUntilWakeOrTick();  // takes up older wake-ups
    // Start the real wait early in a tick, so a missed wake-up costs a tick.
    const int32_t t = host.Ticks();
    while (host.Ticks() == t) std::this_thread::yield();
    ready.fetch_add(1);
    host.IdleUntilWakeOrTick();
    returned_at[i] = host.Ticks();
  };
  std::thread a(idler, 0), b(idler, 1);
  while (ready.load() < 2) std::this_thread::yield();
  const int32_t signalled = host.Ticks();
  host.SignalWake();
  a.join();
  b.join();
  EXPECT_EQ(returned_at[0].load(), signalled);
  EXPECT_EQ(returned_at[1].load(), signalled);
}

}  // namespace
}  // namespace talvern::platform
