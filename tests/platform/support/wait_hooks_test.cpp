/*
 * Registers counting hooks, makes real host waits and compares the counts. The hook list outlives
 * a test, so each test removes what it added.
 */
#include <gtest/gtest.h>

#include "platform/support/bios_ticks.h"

namespace talvern::platform {
namespace {

int runs_a = 0;
int runs_b = 0;
int pauses = 0;
void HookA(WaitKind kind) {
  ++runs_a;
  // The comparison adds 1 for a pause and 0 for other kinds.
  pauses += kind == WaitKind::Pause;
}
void HookB(WaitKind) { ++runs_b; }
void Spare1(WaitKind) {}
void Spare2(WaitKind) {}
void Spare3(WaitKind) {}

// The screen is brought up to date through these before every host wait.
TEST(WaitHooksTest, RunBeforeEveryHostWaitOnceEachUntilRemoved) {
  runs_a = runs_b = pauses = 0;
  ASSERT_TRUE(AddWaitHook(&HookA));
  // Adding a hook again succeeds without a second entry; otherwise runs_a would reach 4 after the
  // two waits below.
  ASSERT_TRUE(AddWaitHook(&HookA));  // kept once
  ASSERT_TRUE(AddWaitHook(&HookB));
  HostTickSource().SleepMilliseconds(1);
  HostTickSource().IdleUntilWakeOrTick();
  EXPECT_EQ(runs_a, 2);
  EXPECT_EQ(runs_b, 2);
  EXPECT_EQ(pauses, 1);  // the sleep, not the idle call
  RemoveWaitHook(&HookA);
  HostTickSource().SleepMilliseconds(1);
  EXPECT_EQ(runs_a, 2);
  EXPECT_EQ(runs_b, 3);
  RemoveWaitHook(&HookB);
}

// Needs an empty list at the start: four hooks fill it and the fifth is refused.
TEST(WaitHooksTest, AFullListSaysSo) {
  ASSERT_TRUE(AddWaitHook(&HookA));
  ASSERT_TRUE(AddWaitHook(&Spare1));
  ASSERT_TRUE(AddWaitHook(&Spare2));
  ASSERT_TRUE(AddWaitHook(&Spare3));
  EXPECT_FALSE(AddWaitHook(&HookB));
  for (WaitHook hook : {&HookA, &Spare1, &Spare2, &Spare3}) RemoveWaitHook(hook);
  EXPECT_TRUE(AddWaitHook(&HookB));
  RemoveWaitHook(&HookB);
}

}  // namespace
}  // namespace talvern::platform
