/*
 * Runs the echo scenario in threaded mode and checks the text at both ends, but no arrival ticks.
 */
#include "testing/simulated_machine.h"

#include <gtest/gtest.h>

#include "platform/pc/machine_scenario.h"

namespace talvern::platform {
namespace {

TEST(SimulatedMachineThreadedTest, EchoScenarioRunsAtRealTime) {
  SimulatedMachine machine(SimulatedMachine::Mode::kThreaded);
  scenario::Echo state;
  const std::string back = scenario::RunEcho(machine, state);
  EXPECT_EQ(back, "hello world");
  // Held while state.received is read, since the interrupt service fills it.
  InterruptGuard guard;
  EXPECT_EQ(state.received, "hello world");
}

}  // namespace
}  // namespace talvern::platform
