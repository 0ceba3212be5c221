/*
 * Checks that captured characters still in memory reach the file when the program ends through
 * FatalExit or a signal. Each ending happens in a death-test child, and the parent then reads the
 * file that child left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "app/terminal_app.h"
#include "app_fixture.h"

namespace talvern::apptest {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FatalExitDeathTest : public AppTest {
 protected:
  void SetUp() override { OpenDefaults(); }
  void CaptureSomething() {
    app_->Capture.OpenCaptureFile(Path("cap.txt"), false);
    // The file is not closed here, so writing out the text is left to the exit path under test.
    for (char c : std::string("buffered")) app_->Capture.CaptureChar(static_cast<uint8_t>(c));
  }
};

TEST_F(FatalExitDeathTest, FatalExitWritesTheCaptureAndTheMessage) {
  EXPECT_EXIT(
      {
        CaptureSomething();
        FatalExit("Something broke", "because of this");
      },
      ::testing::ExitedWithCode(1), "Something broke\nbecause of this");
  EXPECT_EQ(ReadFile(Path("cap.txt")), "buffered");
}

TEST_F(FatalExitDeathTest, AFatalSignalWritesTheCapture) {
  for (int sig : {SIGTERM, SIGHUP}) {
    // Removes the file of the previous round, which would otherwise let a signal that writes
    // nothing pass.
    std::filesystem::remove(Path("cap.txt"));
    EXPECT_EXIT(
        {
          InstallCaptureExitProcedure();
          CaptureSomething();
          raise(sig);
          // The chain runs on the platform's signal thread; wait for it.
          for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_EQ(ReadFile(Path("cap.txt")), "buffered") << sig;
  }
}

}  // namespace
}  // namespace talvern::apptest
