/*
 * Ends a death-test child in several ways and checks that the procedures added by InstallBoth run
 * newest first, and once. Both write to stderr, so the matched text shows the order they ran in,
 * while the exit code or signal shows that the way of ending was kept.
 */
#include "platform/support/exit_chain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_delivery.h"

namespace talvern::platform {
namespace {

void First() { std::fputs("first\n", stderr); }
void Second() { std::fputs("second ", stderr); }

// Runs as a signal handler, so it uses write, which is async-signal-safe, where stdio is not. The
// - 1 leaves out the terminating NUL.
void Earlier(int) {
  const char text[] = "earlier\n";
  (void)!write(STDERR_FILENO, text, sizeof text - 1);
}

void InstallBoth() {
  AddExitProcedure(First);
  AddExitProcedure(Second);
}

class ExitChainDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for each child, so no threads or locks are
  // inherited half way.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitChainDeathTest, RunsNewestFirstOnceOnEveryEnd) {
  EXPECT_EXIT(
      {
        InstallBoth();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "^second first\n$");
  // The explicit run uses up the chain; a second run by FatalExit would break the anchored
  // pattern.
  EXPECT_EXIT(
      {
        InstallBoth();
        RunExitProcedures();
        FatalExit(1);
      },
      ::testing::ExitedWithCode(1), "^second first\n$");
  EXPECT_EXIT(
      {
        InstallBoth();
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGTERM), "^second first\n$");
  EXPECT_EXIT(
      {
        InstallBoth();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "second first\n");
  // A fault inside a disabled section while the dispatcher waits for the
  // lock still ends the program.
  EXPECT_EXIT(
      {
        StartInterruptDispatcher();
        InstallBoth();
        InterruptGuard guard;
        std::thread([] { RequestInterruptService(); }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "second first\n");
  // A handler installed earlier (a terminal restore) still runs, after us.
  EXPECT_EXIT(
      {
        signal(SIGHUP, Earlier);
        InstallBoth();
        kill(getpid(), SIGHUP);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGHUP), "^second first\nearlier\n$");
}

}  // namespace
}  // namespace talvern::platform
