// Delivery by the dispatcher thread, at real time; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "platform/support/bios_ticks.h"
#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/interrupt_vectors.h"
#include "platform/pc/io_bus.h"
#include "platform/lines/loopback_line.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/uart16550.h"
#include "testing/scripted_line.h"

namespace talvern::platform {
namespace {

// Runs interrupt handlers on a live dispatcher thread and checks that nothing is lost, doubled or
// entered twice at once. The fixture unmasks both interrupt controllers, installs UartHandler and
// starts the dispatcher; each test then attaches its device and waits on atomics until a deadline.
// UartHandler finds its buffers through the global service pointer, so that is set before the
// UART's interrupts are enabled. Other data shared with a handler is read under an InterruptGuard.
constexpr uint16_t kBase = 0x1000;
constexpr uint8_t kIrq = 4;

// A minimal interrupt service: drains received bytes, feeds THR from a
// buffer, acknowledges modem-status changes, then the IER toggle.
struct Service {
  std::vector<uint8_t> tx;
  std::size_t tx_pos = 0;  // CPU lock
  std::atomic<std::size_t> tx_done{0};
  std::vector<uint8_t> rx;  // CPU lock
  std::atomic<std::size_t> rx_count{0};
  std::atomic<uint64_t> modem_interrupts{0};
  // Raised on entry to UartHandler and lowered as its last act; a second entry finds it nonzero
  // and sets overlapped for good.
  std::atomic<int> depth{0};
  std::atomic<bool> overlapped{false};
};
Service* service = nullptr;

void UartHandler() {
  if (service->depth.fetch_add(1) != 0) service->overlapped = true;
  // Serves until IIR reports nothing pending, because the PIC is edge-triggered and a condition
  // left standing would raise no new interrupt.
  for (;;) {
    const uint8_t iir = In(kBase + uart_reg::kInterruptId);
    if (iir & uart_iir::kNonePending) break;
    // Masking with 0x06 drops the FIFO bits and the time-out bit, so a character time-out (0xCC
    // with the FIFO on) becomes 0x04 and is drained like received data.
    switch (iir & 0x06) {
      case uart_iir::kReceivedData:
        while (In(kBase + uart_reg::kLineStatus) & uart_lsr::kDataReady) {
          service->rx.push_back(In(kBase + uart_reg::kData));
        }
        service->rx_count.store(service->rx.size(), std::memory_order_release);
        break;
      case uart_iir::kTransmitEmpty:
        if (service->tx_pos < service->tx.size()) {
          Out(kBase + uart_reg::kData, service->tx[service->tx_pos++]);
          service->tx_done.store(service->tx_pos, std::memory_order_release);
        } else {
          // 0x0F without the THRE bit. Were THRE left enabled with nothing to send, the IER toggle
          // below would raise it again after every service.
          Out(kBase + uart_reg::kInterruptEnable, 0x0D);
        }
        break;
      case uart_iir::kLineStatus:
        In(kBase + uart_reg::kLineStatus);
        break;
      default:
        In(kBase + uart_reg::kModemStatus);
        service->modem_interrupts.fetch_add(1);
        break;
    }
  }
  Out(kMasterPicCommand, kNonSpecificEoi);
  const uint8_t ier = In(kBase + uart_reg::kInterruptEnable);
  // Zero takes the UART's request low and the old value raises it again, so a condition that
  // arrived after the last IIR read gives the PIC a fresh edge.
  Out(kBase + uart_reg::kInterruptEnable, 0);
  Out(kBase + uart_reg::kInterruptEnable, ier);
  service->depth.fetch_sub(1);
}

class ThreadedDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetInterruptControllers(0x00, 0x00);
    SetInterruptVector(kMasterVectorBase + kIrq, RegisterInterruptEntry(UartHandler));
    StartInterruptDispatcher();
  }
  void TearDown() override {
    // The dispatcher stops first, so no handler is running on it while the ports and the vector
    // are taken away.
    StopInterruptDispatcher();
    MapIoPorts(kBase, uart_reg::kCount, nullptr);
    SetInterruptVector(kMasterVectorBase + kIrq, DefaultInterruptAddress());
    ResetInterruptControllers();
  }
};

TEST_F(ThreadedDeliveryTest, LoopbackCarriesAMegabyteIntactWhileCtsFlaps) {
  Service s;
  service = &s;
  std::mt19937 random(7);
  s.tx.resize(1 << 20);
  for (auto& b : s.tx) b = static_cast<uint8_t>(random());
  auto line = std::make_unique<LoopbackLine>(4096);
  // The UART owns the line from here on; this pointer is good only until uart.reset(), so the
  // flapper is joined before that.
  LoopbackLine* loop = line.get();
  auto uart = std::make_unique<Uart16550>(UartModelKind::k16550A, kIrq, std::move(line));
  MapIoPorts(kBase, uart_reg::kCount, uart.get());
  Out(kBase + uart_reg::kInterruptId, 0xC1);
  Out(kBase + uart_reg::kModemControl, uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut2);

  std::atomic<bool> stop{false};
  std::thread flapper([&] {
    uint8_t signals = line_signal::kCts | line_signal::kDsr;
    while (!stop.load()) {
      signals ^= line_signal::kCts;
      loop->SetSignals(signals);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  Out(kBase + uart_reg::kInterruptEnable, 0x0F);  // THRE starts the transfer
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline turns a lost interrupt into a failed size check instead of a hang.
  while (s.rx_count.load(std::memory_order_acquire) < s.tx.size() &&
         std::chrono::steady_clock::now() < deadline) {
    ReleaseTimeSlice();
  }
  stop = true;
  flapper.join();
  {
    InterruptGuard guard;
    EXPECT_EQ(s.rx.size(), s.tx.size());
    EXPECT_TRUE(s.rx == s.tx);
    // Unmapped before the UART is destroyed, so no port access can reach a dead object.
    MapIoPorts(kBase, uart_reg::kCount, nullptr);
  }
  EXPECT_GT(s.modem_interrupts.load(), 0u);
  EXPECT_FALSE(s.overlapped.load());
  uart.reset();
  service = nullptr;
}

constexpr uint8_t kPokeIrq = 3;
std::atomic<int> pokes_served{0};
void PokeHandler() {
  pokes_served.fetch_add(1);
  Out(kMasterPicCommand, kNonSpecificEoi);
}

class PokedDevice final : public ServicedDevice {
 public:
  void Poke() {
    pending_.fetch_add(1);
    RequestInterruptService();
  }
  // Alternates between raising and dropping the level, one step a call. Two quick pokes take four
  // calls: high (one left), low, high (none left), low, which makes two edges.
  void ServiceLine() override {
    // One interrupt per poke; the next edge needs the line low again.
    if (pending_.load() == 0 || high_) {
      if (high_) {
        SetIrqLevel(kPokeIrq, source_, false);
        high_ = false;
        if (pending_.load() > 0) RequestInterruptService();
      }
      return;
    }
    pending_.fetch_sub(1);
    SetIrqLevel(kPokeIrq, source_, true);
    high_ = true;
    // Asks for the call that drops the level again; after the last poke nothing else in this class
    // would.
    RequestInterruptService();
  }

 private:
  std::atomic<int> pending_{0};
  bool high_ = false;  // CPU lock
  const uint32_t source_ = AllocateIrqSource();
};

// The program starts the transmitter and then neither waits nor touches the
// UART, and the line is silent: the FIFO its byte keeps busy still empties
// after a moment, the rest goes out, and the line hears the run end.
TEST_F(ThreadedDeliveryTest, AStartedTransmitterRunsOnWhileTheProgramIsBusy) {
  auto line = std::make_unique<ScriptedLine>();
  ScriptedLine* sent = line.get();
  Uart16550 uart(UartModelKind::k16550A, kIrq, std::move(line));
  MapIoPorts(kBase, uart_reg::kCount, &uart);
  Service s;
  service = &s;
  const std::string text = "the rest goes out by itself";
  s.tx.assign(text.begin(), text.end());
  Out(kBase + uart_reg::kModemControl, uart_mcr::kOut2);
  Out(kBase + uart_reg::kFifoControl, uart_fcr::kEnable);
  {
    InterruptGuard guard;
    Out(kBase + uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
    // Takes the THRE that enabling it has just raised, leaving only the byte written next to bring
    // on an interrupt.
    In(kBase + uart_reg::kInterruptId);
    // This byte moves tx_pos but not tx_done, so tx_done goes from 0 straight to 2 when the
    // handler sends the second.
    Out(kBase + uart_reg::kData, s.tx[s.tx_pos++]);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.tx_done.load(std::memory_order_acquire) < text.size() && std::chrono::steady_clock::now() < deadline) {
    // A plain thread sleep, not one of the platform's own waits, so to the emulated machine the
    // program still looks busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s.tx_done.load(), text.size());
  auto run_ends = [&] {
    // Held for one look at a time, so the dispatcher can get in between polls.
    InterruptGuard guard;
    return sent->output_run_ends();
  };
  while (run_ends() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  InterruptGuard guard;
  EXPECT_EQ(sent->output_run_ends(), 1);
  EXPECT_EQ(sent->TakeSent(), text);
  MapIoPorts(kBase, uart_reg::kCount, nullptr);
}

TEST_F(ThreadedDeliveryTest, DispatcherServesWhileTheMainThreadIsBusyAndNeverTwice) {
  SetInterruptVector(kMasterVectorBase + kPokeIrq, RegisterInterruptEntry(PokeHandler));
  pokes_served = 0;
  PokedDevice device;
  RegisterServicedDevice(&device);
  constexpr int kPokes = 2000;
  std::thread poker([&] {
    for (int i = 0; i < kPokes; ++i) {
      device.Poke();
      // Pauses at every 64th poke, 32 times in all, so pokes arrive both in bursts that pile up in
      // pending_ and after gaps.
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // Busy: no flag restores, no idle call. Only the dispatcher can deliver.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pokes_served.load() < kPokes && std::chrono::steady_clock::now() < deadline) {
  }
  poker.join();
  EXPECT_EQ(pokes_served.load(), kPokes);
  // Leaves time for a surplus interrupt to show as a count above 2000.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pokes_served.load(), kPokes);
  UnregisterServicedDevice(&device);
  // TearDown restores only the vector of kIrq, so this one is put back here.
  SetInterruptVector(kMasterVectorBase + kPokeIrq, DefaultInterruptAddress());
}

}  // namespace
}  // namespace talvern::platform
