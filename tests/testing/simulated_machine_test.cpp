/*
 * Checks the simulated machine by exact tick counts: the shared echo scenario, an echo with
 * hand-scripted modem lines, and idle calls alone. The hand-scripted peer events are scheduled by
 * tick before the clock moves, so their effects can be compared for equality.
 */
#include "testing/simulated_machine.h"

#include <gtest/gtest.h>

#include "platform/pc/machine_scenario.h"
#include "platform/support/bios_ticks.h"

namespace talvern::platform {
namespace {

TEST(SimulatedMachineTest, EchoScenarioRunsOnExactVirtualTicks) {
  SimulatedMachine machine;
  scenario::Echo state;
  const std::string back = scenario::RunEcho(machine, state);
  EXPECT_EQ(state.received, "hello world");
  EXPECT_EQ(back, "hello world");
  ASSERT_EQ(state.arrival_ticks.size(), 11u);
  EXPECT_EQ(state.arrival_ticks.front(), 5);
  EXPECT_EQ(state.arrival_ticks.back(), 10);
}

TEST(SimulatedMachineTest, CtsDropHoldsTheEchoUntilItRises) {
  SimulatedMachine machine;
  scenario::Echo state;
  state.machine = &machine;
  scenario::echo = &state;
  ScriptedLine& peer = machine.AttachScriptedPeer(0);
  // CTS is left out of this set, so it is already down when the bytes arrive at 5.
  peer.Schedule(3, ScriptEvent::Signals(line_signal::kDsr));
  peer.Schedule(5, ScriptEvent::Bytes("ab"));
  peer.Schedule(9, ScriptEvent::Signals(line_signal::kCts | line_signal::kDsr));
  SetInterruptVector(kMasterVectorBase + 4, RegisterInterruptEntry(scenario::Com1Service));
  Out(kMasterPicMask, In(kMasterPicMask) & ~0x10);
  Out(scenario::kCom1 + uart_reg::kModemControl, uart_mcr::kRts | uart_mcr::kOut2);
  // Bits 0, 2 and 3: received data, line status and modem status; the last lets the CTS change
  // raise an interrupt.
  Out(scenario::kCom1 + uart_reg::kInterruptEnable, 0x0D);
  machine.RunUntil(8);
  EXPECT_EQ(state.received, "ab");
  EXPECT_EQ(peer.TakeSent(), "");
  machine.RunUntil(9);
  EXPECT_EQ(peer.TakeSent(), "ab");
  SetInterruptVector(kMasterVectorBase + 4, DefaultInterruptAddress());
}

TEST(SimulatedMachineTest, IdleMovesOneTickOrJumpsToTheNextEvent) {
  // Starts three ticks before midnight, so the jump to 40 passes the day's wrap.
  SimulatedMachine machine(SimulatedMachine::Mode::kDeterministic, kTicksPerDay - 3);
  ScriptedLine& peer = machine.AttachScriptedPeer(1);
  peer.Schedule(40, ScriptEvent::Bytes("x"));
  ReleaseTimeSlice();
  EXPECT_EQ(machine.Elapsed(), 1);
  machine.SetMaxIdleStep(1000);
  ReleaseTimeSlice();
  EXPECT_EQ(machine.Elapsed(), 40);  // across midnight, to the event
  EXPECT_EQ(peer.NextEventAt(), -1);
  ReleaseTimeSlice();  // the arrival's wake-up ends this one at once
  EXPECT_EQ(machine.Elapsed(), 40);
  // No event is left to stop at, so the full step is taken: 40 + 1000 = 1040.
  ReleaseTimeSlice();
  EXPECT_EQ(machine.Elapsed(), 1040);
}

}  // namespace
}  // namespace talvern::platform
