// The host clock's idle call waiting on a line's descriptor itself: input
// is taken on the idling thread, an input that stays readable cannot keep
// it awake, and a removed input is never called again.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/support/bios_ticks.h"

namespace talvern::platform {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for a line's descriptor.
class PipeInput : public IdleInput {
 public:
  PipeInput() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~PipeInput() override {
    close(read_fd_);
    close(write_fd_);
  }
  void Put(char c) { EXPECT_EQ(write(write_fd_, &c, 1), 1); }

  int IdleReadDescriptor() override { return read_fd_; }
  void IdleReadEnd(bool ready) override {
    if (!ready) return;
    ++readies;
    reader = std::this_thread::get_id();
    if (!take) return;  // stays readable
    char c;
    while (read(read_fd_, &c, 1) == 1) ++taken;
    SignalWake();  // as the input's interrupt would
  }

  bool take = true;
  std::atomic<int> readies{0};
  std::atomic<int> taken{0};
  std::atomic<std::thread::id> reader{};

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Starts at a fresh tick, so that a tick cannot explain an early return.
void AwaitFreshTick(TickSource& host) {
  const int32_t t = host.Ticks();
  while (host.Ticks() == t) host.IdleUntilWakeOrTick();
}

TEST(IdleInput, InputIsTakenOnTheIdlingThreadAndEndsTheIdle) {
  TickSource& host = HostTickSource();
  PipeInput input;
  ASSERT_TRUE(AddIdleInput(&input));
  AwaitFreshTick(host);
  std::thread far([&] {
    std::this_thread::sleep_for(5ms);
    input.Put('x');
  });
  const auto start = std::chrono::steady_clock::now();
  while (input.taken.load() == 0 && std::chrono::steady_clock::now() - start < 40ms) host.IdleUntilWakeOrTick();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  far.join();
  RemoveIdleInput(&input);
  EXPECT_EQ(input.taken.load(), 1);
  EXPECT_EQ(input.reader.load(), std::this_thread::get_id());
  EXPECT_LT(elapsed, 40ms);
}

TEST(IdleInput, AnInputThatStaysReadableDoesNotKeepTheIdlerAwake) {
  TickSource& host = HostTickSource();
  PipeInput input;
  input.take = false;
  input.Put('x');
  ASSERT_TRUE(AddIdleInput(&input));
  AwaitFreshTick(host);
  input.readies = 0;
  const int32_t tick = host.Ticks();
  int idles = 0;
  while (host.Ticks() == tick && idles < 100) {
    host.IdleUntilWakeOrTick();
    ++idles;
  }
  RemoveIdleInput(&input);
  // One look per idle call, then it sleeps to the tick.
  EXPECT_LT(idles, 5);
  EXPECT_LE(input.readies.load(), idles);
}

TEST(IdleInput, WakeUpsReachTheOtherIdlersAndARemovedInputIsLeftAlone) {
  TickSource& host = HostTickSource();
  PipeInput input;
  ASSERT_TRUE(AddIdleInput(&input));
  std::atomic<bool> stop{false};
  std::atomic<int> rounds[2] = {};
  // Two idlers: one waits on the input, the other as before; both must
  // hear every wake-up.
  auto idler = [&](int k) {
    while (!stop.load()) {
      host.IdleUntilWakeOrTick();
      ++rounds[k];
    }
  };
  std::thread a(idler, 0), b(idler, 1);
  for (int i = 0; i < 50; ++i) {
    input.Put('x');
    std::this_thread::sleep_for(1ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (input.taken.load() < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(input.taken.load(), 50);
  RemoveIdleInput(&input);
  const int readies = input.readies.load();
  input.Put('y');
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(input.readies.load(), readies) << "called after its removal";
  // The wake-ups of the input's own interrupts ended both idlers' waits.
  EXPECT_GT(rounds[0].load(), 10);
  EXPECT_GT(rounds[1].load(), 10);
  stop = true;
  host.SignalWake();
  a.join();
  b.join();
}

}  // namespace
}  // namespace talvern::platform
