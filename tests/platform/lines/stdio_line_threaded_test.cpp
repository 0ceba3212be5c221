// stdio: the process's own descriptors (here a pty slave standing in for the
// SSH session's terminal) in raw mode while open, restored afterwards.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/lines/host_line_kinds.h"
#include "platform/lines/line_exchange.h"

namespace talvern::platform {
namespace {

using testing::Exchange;
using testing::FarEnd;
using testing::Fnv1a;
using testing::RandomBytes;
using testing::RecordingListener;

TEST(StdioLine, RawWhileOpenAndRestoredAfter) {
  RecordingListener listener;  // outlives the line
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The test keeps its own slave descriptor, so the terminal settings can still be read after the
  // line is gone. O_NOCTTY keeps the pty from becoming the controlling terminal.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios cooked{};
  ASSERT_EQ(tcgetattr(slave, &cooked), 0);
  // Without this precondition the raw-mode checks below could pass on a terminal that was never
  // changed.
  ASSERT_NE(cooked.c_lflag & ICANON, 0u) << "a new pty starts cooked";
  const int flags = fcntl(slave, F_GETFL);

  {
    // The line lives only in this block; its destruction at the closing brace is what must restore
    // the terminal before the checks that follow.
    std::string error;
    auto line = OpenStdioLine(slave, slave, error);
    ASSERT_TRUE(line) << error;
    termios now{};
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON), 0u);

    line->SetListener(&listener);
    const auto data = RandomBytes(512 * 1024, 11);
    FarEnd far(master, data, data.size());
    const auto got = Exchange(*line, listener, data, data.size());
    // Comparing hashes keeps a failure message to two numbers instead of two 512 KiB buffers.
    EXPECT_EQ(Fnv1a(got), Fnv1a(data));
    EXPECT_EQ(Fnv1a(far.Received()), Fnv1a(data));
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, cooked.c_lflag);
  EXPECT_EQ(after.c_iflag, cooked.c_iflag);
  EXPECT_EQ(after.c_oflag, cooked.c_oflag);
  EXPECT_EQ(fcntl(slave, F_GETFL), flags) << "descriptor flags restored";
  close(slave);
  close(master);
}

TEST(StdioLine, EndOfInputDropsCarrier) {
  RecordingListener listener;  // outlives the line
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::string error;
  auto line = OpenStdioLine(in[0], out[1], error);
  ASSERT_TRUE(line) << error;
  line->SetListener(&listener);
  ASSERT_EQ(write(in[1], "hi", 2), 2);
  // This was the only write end, so the reader meets end of input once it has taken the two bytes
  // still in the pipe.
  close(in[1]);
  ASSERT_TRUE(listener.WaitSignals(*line, line_signal::kDcd, 0));
  // Carrier is already down here, yet the bytes that came before the end must still be delivered.
  const auto got = Exchange(*line, listener, {}, 2, std::chrono::seconds(10));
  EXPECT_EQ(std::string(got.begin(), got.end()), "hi");
  line.reset();
  // in[1] was closed above. The line is destroyed first so that it cannot touch a descriptor after
  // it is closed.
  for (int fd : {in[0], out[0], out[1]}) close(fd);
}

}  // namespace
}  // namespace talvern::platform
