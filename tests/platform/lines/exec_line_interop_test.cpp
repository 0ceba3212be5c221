// exec: lines run real programs on a pty of their own.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/lines/host_line.h"
#include "platform/lines/line_exchange.h"

namespace talvern::platform {
namespace {

using testing::Exchange;
using testing::Fnv1a;
using testing::RandomBytes;
using testing::RecordingListener;

TEST(ExecLine, CarrierDropsWhenTheChildEndsAndItsLastOutputArrives) {
  RecordingListener listener;  // outlives the line
  std::string error;
  // The child waits for our word, so it cannot end before we listen. Its
  // pty starts as a login's; like a transfer peer it makes it raw.
  auto line = OpenHostLine("exec:stty raw -echo; printf ready; read -r go; printf 'hello\\377\\000\\n'; tty >/dev/null && printf tty", error);
  ASSERT_TRUE(line) << error;
  line->SetListener(&listener);
  const auto ready = Exchange(*line, listener, {}, 5, std::chrono::seconds(10));
  ASSERT_EQ(std::string(ready.begin(), ready.end()), "ready");
  const uint8_t go = '\n';
  ASSERT_EQ(line->Write(&go, 1), 1u);
  ASSERT_TRUE(listener.WaitSignals(*line, line_signal::kDcd, 0));
  EXPECT_EQ(listener.TakeDeltas(0x08) & 0x08, 0x08);
  // Output written just before the end still comes through, untranslated.
  const auto got = Exchange(*line, listener, {}, 11, std::chrono::seconds(10));
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string("hello\377\000\ntty", 11));
  // Nobody reads any more: output goes nowhere instead of piling up.
  const auto junk = RandomBytes(64 * 1024, 9);
  EXPECT_EQ(line->Write(junk.data(), junk.size()), junk.size());
  line.reset();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the child was reaped";
}

// Its exit status is what a sender has when the child's last reply was lost,
// and what the user reads on the status line.
TEST(ExecLine, ToldWhetherTheChildEndedInSuccess) {
  const struct {
    const char* command;
    bool success;
    const char* reason;
  } cases[] = {{"exec:exit 0", true, "the program ended with status 0"},
               {"exec:exit 3", false, "the program ended with status 3"},
               {"exec:kill -KILL $$", false, "the program was ended by signal 9"}};
  for (const auto& c : cases) {
    RecordingListener listener;
    std::string error;
    auto line = OpenHostLine(c.command, error);
    ASSERT_TRUE(line) << error;
    line->SetListener(&listener);
    ASSERT_TRUE(listener.WaitSignals(*line, line_signal::kDcd, 0)) << c.command;
    EXPECT_EQ(line->EndedWithSuccess(), c.success) << c.command;
    EXPECT_EQ(line->EndReason(), c.reason);
    EXPECT_TRUE(line->FarEndEnded()) << c.command;
  }
}

// lrzsz empties its input right after each reply, and a sender must not
// answer before that: the line says when the child has done so.
TEST(ExecLine, SaysWhenTheChildHasEmptiedItsInput) {
  RecordingListener listener;  // outlives the line
  std::string error;
  auto line = OpenHostLine(
      "exec:stty raw -echo; printf A; exec perl -MPOSIX -e 'sysread(STDIN, $b, 1); tcflush(0, TCIFLUSH); sleep 10'",
      error);
  ASSERT_TRUE(line) << error;
  line->SetListener(&listener);
  ASSERT_EQ(Exchange(*line, listener, {}, 1, std::chrono::seconds(10)).size(), 1u);
  ASSERT_TRUE(line->FarInputFlushed().has_value());
  EXPECT_FALSE(*line->FarInputFlushed()) << "output came after every flush so far";
  const uint8_t go = '1';
  ASSERT_EQ(line->Write(&go, 1), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const uint64_t seen = listener.Sequence();
    if (line->FarInputFlushed().value_or(false) || !listener.WaitAfter(seen, deadline)) break;
  }
  EXPECT_TRUE(line->FarInputFlushed().value_or(false));
}

TEST(ExecLine, IsEightBitCleanBothWaysThroughItsPty) {
  RecordingListener listener;  // outlives the line
  std::string error;
  // head -c ends the child once the bytes are back: nothing left running.
  const std::size_t size = 1024 * 1024;
  auto line = OpenHostLine("exec:stty raw -echo; printf R; exec head -c " + std::to_string(size), error);
  ASSERT_TRUE(line) << error;
  line->SetListener(&listener);
  ASSERT_EQ(Exchange(*line, listener, {}, 1, std::chrono::seconds(10)).size(), 1u);
  EXPECT_EQ(line->Signals() & line_signal::kDcd, line_signal::kDcd);
  const auto data = RandomBytes(size, 7);
  const auto got = Exchange(*line, listener, data, size);
  EXPECT_EQ(got.size(), size);
  EXPECT_EQ(Fnv1a(got), Fnv1a(data));
}

TEST(ExecLine, ClosingEndsAChildThatKeepsRunning) {
  std::string error;
  auto line = OpenHostLine("exec:trap '' HUP; exec sleep 60", error);
  ASSERT_TRUE(line) << error;
  const auto start = std::chrono::steady_clock::now();
  line.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the child was reaped";
}

}  // namespace
}  // namespace talvern::platform
