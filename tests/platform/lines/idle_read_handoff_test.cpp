#include "platform/lines/idle_read_handoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace talvern::platform {
namespace {

using Turn = IdleReadHandoff::Turn;

TEST(IdleReadHandoff, PumpReadsWhenNoIdlerWokeForTheInput) {
  IdleReadHandoff h;
  int64_t left = -1;
  EXPECT_EQ(h.BeforePoll(left), Turn::kPump);
  EXPECT_EQ(left, 0);
  EXPECT_FALSE(h.LeaveToIdler());  // not open to an idler
  h.Open(5);
  EXPECT_EQ(h.Descriptor(), 5);
  EXPECT_FALSE(h.LeaveToIdler());  // open, but nobody waits or has read
  EXPECT_EQ(h.BeforePoll(left), Turn::kPump);
}

TEST(IdleReadHandoff, InputIsLeftToAWaitingOrBusyIdler) {
  IdleReadHandoff h;
  h.Open(5);
  h.BeginWait();
  EXPECT_TRUE(h.LeaveToIdler());
  // Busy with what it read rather than waiting: still the one that reads.
  h.EndWait();
  h.NoteRead();
  EXPECT_TRUE(h.LeaveToIdler());
  // No read since that while began, and not waiting: the pump's again.
  EXPECT_FALSE(h.LeaveToIdler());
}

// The pump's poll found input an idler waited for, which the idler took.
void LeaveInputToIdlerThatTakesIt(IdleReadHandoff& h) {
  h.Open(5);
  h.BeginWait();
  ASSERT_TRUE(h.LeaveToIdler());
  h.EndWait();
  h.NoteRead();
}

// Sleeps past a while the idler was given.
void OutlastWhile() { std::this_thread::sleep_for(std::chrono::nanoseconds(2 * IdleReadHandoff::kYieldNs)); }

TEST(IdleReadHandoff, AWhileIsRenewedOnlyWhileTheIdlerTakesInput) {
  IdleReadHandoff h;
  LeaveInputToIdlerThatTakesIt(h);
  OutlastWhile();
  int64_t left = 0;
  EXPECT_EQ(h.BeforePoll(left), Turn::kRenewed);
  OutlastWhile();
  EXPECT_EQ(h.BeforePoll(left), Turn::kEnded);  // nothing taken: the pump looks once
  EXPECT_EQ(h.BeforePoll(left), Turn::kPump);
}

TEST(IdleReadHandoff, InputThatEndedGoesBackToThePumpAtOnce) {
  IdleReadHandoff h;
  LeaveInputToIdlerThatTakesIt(h);
  h.Close();
  EXPECT_EQ(h.Descriptor(), -1);
  int64_t left = 0;
  EXPECT_EQ(h.BeforePoll(left), Turn::kEnded);  // not renewed despite the read
  EXPECT_EQ(h.BeforePoll(left), Turn::kPump);
  EXPECT_FALSE(h.LeaveToIdler());
}

TEST(IdleReadHandoff, APumpReadEndsTheWhile) {
  IdleReadHandoff h;
  h.Open(5);
  h.BeginWait();
  ASSERT_TRUE(h.LeaveToIdler());
  h.PumpRead();
  int64_t left = -1;
  EXPECT_EQ(h.BeforePoll(left), Turn::kPump);
}

TEST(IdleReadHandoff, AnIdlerWakesAPollingPumpOnce) {
  IdleReadHandoff h;
  EXPECT_FALSE(h.TakePumpPoll());
  h.PollBegin();
  EXPECT_TRUE(h.TakePumpPoll());
  EXPECT_FALSE(h.TakePumpPoll());  // one wake-up is enough
  h.PollBegin();
  h.PollEnd();
  EXPECT_FALSE(h.TakePumpPoll());
}

}  // namespace
}  // namespace talvern::platform
