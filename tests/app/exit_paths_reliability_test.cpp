// However TALVERN ends, the user gets their terminal back as it was, the
// cursor shown, the capture on disk, and the serial device's settings as
// found: Alt-X, the ending signals and a fault.
#include <signal.h>

#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

struct ExitPath {
  const char* name;
  int signal;  // 0: Alt-X and Y
};

class ExitPaths : public TalvernE2eTest, public ::testing::WithParamInterface<ExitPath> {};

TEST_P(ExitPaths, RestoreTheTerminalTheCaptureAndTheDevice) {
  const ExitPath how = GetParam();
  std::string payload = "\033[1;33mcaptured\033[0m\r\n";
  for (int c = 0; c < 256; ++c) payload.push_back(static_cast<char>(c));
  payload += "\r\nend-of-payload\r\n";
  {
    std::ofstream out(InDir("payload.bin"), std::ios::binary);
    out << payload;
  }
  // The device's settings are read from outside before and after, the way
  // another program opening it next would find them.
  StartTalvern("--com1=" + InDir("tty0"),
               FarEnd(InDir("tty0"), "stty raw -echo; head -c 1 >/dev/null; cat payload.bin; sleep 60") +
                   " stty -g -F tty0 > device.before;",
               "", "stty -g -F tty0 > device.after;");
  ExpectStartupScreen(kVtStatus);
  ASSERT_TRUE(StartCapture("cap.txt")) << tmux_.Capture();
  tmux_.Type("g");
  ASSERT_TRUE(tmux_.WaitFor("end-of-payload")) << tmux_.Capture();

  if (how.signal == 0) {
    Quit();
  } else {
    ASSERT_GT(TalvernPid(), 0);
    ::kill(TalvernPid(), how.signal);
    EXPECT_NE(ExitCode(), 0);
  }
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.CursorVisible());
  EXPECT_EQ(ReadFile(InDir("cap.txt")), payload);
  ASSERT_TRUE(WaitForFile(InDir("device.after"))) << tmux_.Capture();
  EXPECT_EQ(ReadFile(InDir("device.before")), ReadFile(InDir("device.after")));
}

const ExitPath kExitPaths[] = {
    {"AltX", 0}, {"Sigterm", SIGTERM}, {"Sighup", SIGHUP}, {"Sigint", SIGINT}, {"Sigsegv", SIGSEGV},
};

INSTANTIATE_TEST_SUITE_P(Ends, ExitPaths, ::testing::ValuesIn(kExitPaths),
                         [](const ::testing::TestParamInfo<ExitPath>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvern::e2e
