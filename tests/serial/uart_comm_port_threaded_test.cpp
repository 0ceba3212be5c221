// The port under real concurrency: the interrupt service runs on the
// dispatcher thread, CTS flaps from a third thread, and 10 MB go out through
// a loopback line and come back intact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/support/bios_ticks.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/io_bus.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/uart16550.h"
#include "serial/port_registry.h"
#include "serial/uart_comm_port.h"
#include "serial/uart_driver.h"
#include "testing/scripted_line.h"

namespace talvern {
namespace {

namespace ls = platform::line_signal;

// The same base serves both the eight-register mapping and the direct FIFO call, so the two have
// to agree.
constexpr uint16_t kCom1 = 0x3F8;
// Every byte crosses the register model one access at a time; under
// ThreadSanitizer that costs ~13 s a megabyte, so it moves less there.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kTotal = 2u << 20;
#else
// 10 << 20 is 10,485,760 bytes, far more than the driver's buffers hold, so both rings wrap many
// times.
constexpr std::size_t kTotal = 10u << 20;
#endif

// The model owns the scripted line; line_ is a borrowed pointer that stays valid only until model_
// is reset.
class UartCommPortThreadedTest : public ::testing::Test {
 protected:
  // Both controllers start fully masked and the dispatcher starts last, once the model answers at
  // its ports. The raw line pointer is taken before std::move hands the line over.
  UartCommPortThreadedTest() {
    uart::InitUartDriver();
    platform::ResetInterruptControllers(0xFF, 0xFF);
    auto line = std::make_unique<platform::ScriptedLine>();
    line->SetLoopback(64 * 1024);
    line_ = line.get();
    model_ = std::make_unique<platform::Uart16550>(platform::UartModelKind::k16550A, 4, std::move(line));
    platform::MapIoPorts(kCom1, 8, model_.get());
    platform::StartInterruptDispatcher();
  }
  // The order matters: the dispatcher stops first so no interrupt service runs during teardown,
  // ports close while their registers are still mapped, and the mapping goes before the model it
  // points to.
  ~UartCommPortThreadedTest() override {
    platform::StopInterruptDispatcher();
    CloseAllOpenPorts();
    platform::MapIoPorts(kCom1, 8, nullptr);
    model_.reset();
    platform::ResetInterruptControllers();
  }

  platform::ScriptedLine* line_ = nullptr;
  std::unique_ptr<platform::Uart16550> model_;
};

TEST_F(UartCommPortThreadedTest, TenMegabytesEachWayWhileCtsFlaps) {
  auto port = OpenUartPort(0, 115200, parity::kNone, 8, 1, 16384, 8192, DefaultPortOptions);
  ASSERT_NE(port, nullptr) << LastStatus;
  uart::SetUartFifo(kCom1, true, 14);
  // The marks are three quarters and one quarter of the 16384-byte input buffer, which leaves 4096
  // bytes of headroom after the far end is told to stop.
  port->EnableHardwareFlow(12288, 4096, hw_flow::kRxFlowByRts | hw_flow::kTxFlowByCts);
  ASSERT_EQ(LastStatus, 0);

  std::atomic<bool> done{false};
  std::atomic<uint64_t> flaps{0};
  // Stopped however the test ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread thread;
    // A failed ASSERT returns from the test body early, and destroying a joinable std::thread
    // would end the process. The flag must be set before the join, or the loop never finishes.
    ~Joiner() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } flapper{done, std::thread([&] {
    bool cts = true;
    while (!done.load(std::memory_order_relaxed)) {
      cts = !cts;
      // DSR and DCD stay high, so CTS is the only input that changes.
      line_->SetSignals(static_cast<uint8_t>((cts ? ls::kCts : 0) | ls::kDsr | ls::kDcd));
      flaps.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    line_->SetSignals(ls::kCts | ls::kDsr | ls::kDcd);
  })};

  // Every byte value, in an order that shifts each round.
  std::vector<uint8_t> data(kTotal);
  uint32_t state = 1;
  for (std::size_t i = 0; i < kTotal; ++i) {
    // The top byte is used because the low bits of such a generator repeat quickly. From state 1
    // the next state is 1015568748, whose top byte is 60.
    state = state * 1664525u + 1013904223u;
    data[i] = static_cast<uint8_t>(state >> 24);
  }
  const uint8_t* const source = data.data();
  std::vector<uint8_t> got(8192);
  uint8_t* const sink = got.data();
  std::size_t sent = 0, received = 0;
  bool intact = true;
  bool by_char = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (received < kTotal && intact && std::chrono::steady_clock::now() < deadline) {
    bool progress = false;
    // Alternate the block and the character paths on both sides.
    by_char = !by_char;
    if (sent < kTotal) {
      // Clipping to the free room means no write can overflow. Only this thread adds output while
      // the interrupt service removes it, so the room cannot shrink before the write and a full
      // count is expected.
      const uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(port->OutputRoom(), kTotal - sent));
      if (n > 0) {
        if (by_char) {
          for (uint16_t i = 0; i < n; ++i) port->WriteChar(source[sent + i]);
        } else {
          uint16_t written = 0;
          port->WriteBlockDirect(source + sent, n, written);
          ASSERT_EQ(written, n);
        }
        ASSERT_EQ(LastStatus, 0);
        sent += n;
        progress = true;
      }
    }
    if (port->HasInput()) {
      uint16_t n = 0;
      if (by_char) {
        // The first condition keeps n inside the 8192-byte sink while the dispatcher thread goes
        // on adding input.
        while (n < got.size() && port->HasInput()) {
          port->ReadChar(sink[n++]);
          ASSERT_EQ(LastStatus, 0);
        }
      } else {
        port->ReadBlockDirect(sink, static_cast<uint16_t>(got.size()), n, CharSet{});
      }
      // The block is compared at the old offset, before received moves on.
      intact = std::memcmp(sink, source + received, n) == 0;
      received += n;
      progress = true;
    }
    if (!progress) platform::ReleaseTimeSlice();
  }
  done = true;
  // Joining here makes the thread unjoinable, so the Joiner's destructor does not join it again.
  flapper.thread.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact) << "first bad block ends at " << received;
  EXPECT_EQ(port->Record->InOverflows, 0);
  EXPECT_EQ(port->LineStatusBits() & line_status::kOverrun, 0);
  // Guards against a run in which CTS hardly moved and the flow control was never exercised.
  EXPECT_GT(flaps.load(), 10u);
}

}  // namespace
}  // namespace talvern
