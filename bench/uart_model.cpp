// Throughput of the emulated PC: bytes sent and received through a 16550A
// on a loopback line by a minimal interrupt service, in real time with the
// dispatcher thread. Prints MB/s each way and the interrupts taken.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/support/bios_ticks.h"
#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/interrupt_vectors.h"
#include "platform/pc/io_bus.h"
#include "platform/lines/loopback_line.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/uart16550.h"

using namespace talvern::platform;

namespace {

constexpr uint16_t kBase = 0x1000;
constexpr uint8_t kIrq = 4;

// These buffers need no lock: main fills tx before it enables the UART's interrupts, and reads rx
// only after the dispatcher has stopped.
std::vector<uint8_t> tx;
std::size_t tx_pos = 0;
std::vector<uint8_t> rx;
// Main polls this count because reading rx.size() while Service appends would be a data race.
std::atomic<std::size_t> rx_count{0};

void Service() {
  for (;;) {
    const uint8_t iir = In(kBase + uart_reg::kInterruptId);
    if (iir & uart_iir::kNonePending) break;
    // The mask drops the FIFO bits and the time-out bit, so a 16550A character time-out (0x0C)
    // becomes 0x04 and is drained as received data.
    switch (iir & 0x06) {
      case uart_iir::kReceivedData:
        while (In(kBase + uart_reg::kLineStatus) & uart_lsr::kDataReady) rx.push_back(In(kBase + uart_reg::kData));
        rx_count.store(rx.size(), std::memory_order_release);
        break;
      case uart_iir::kTransmitEmpty:
        if (tx_pos < tx.size()) {
          while (!(In(kBase + uart_reg::kLineStatus) & uart_lsr::kThrEmpty)) {
          }
          Out(kBase + uart_reg::kData, tx[tx_pos++]);
        } else {
          // With tx used up, 0x0D is 0x0F without the transmit-empty bit, so the idle transmitter
          // stops interrupting while reception goes on.
          Out(kBase + uart_reg::kInterruptEnable, 0x0D);
        }
        break;
      default:
        In(kBase + uart_reg::kLineStatus);
        In(kBase + uart_reg::kModemStatus);
        break;
    }
  }
  Out(kMasterPicCommand, kNonSpecificEoi);
  // Clearing and restoring the enable bits gives the edge-triggered controller a new edge if a
  // cause is still pending. The value is read back first, so a transmit interrupt switched off
  // above stays off.
  const uint8_t ier = In(kBase + uart_reg::kInterruptEnable);
  Out(kBase + uart_reg::kInterruptEnable, 0);
  Out(kBase + uart_reg::kInterruptEnable, ier);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  tx.resize(megabytes << 20);
  for (std::size_t i = 0; i < tx.size(); ++i) tx[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  rx.reserve(tx.size());
  ResetInterruptControllers(0x00, 0x00);
  SetInterruptVector(kMasterVectorBase + kIrq, RegisterInterruptEntry(Service));
  Uart16550 uart(UartModelKind::k16550A, kIrq, std::make_unique<LoopbackLine>());
  MapIoPorts(kBase, uart_reg::kCount, &uart);
  StartInterruptDispatcher();
  // On a write this offset is the FIFO control register; 0xC1 turns the FIFOs on with a 14-byte
  // receive trigger.
  Out(kBase + uart_reg::kInterruptId, 0xC1);
  Out(kBase + uart_reg::kModemControl, 0x0B);
  const uint64_t before = DeliveredInterruptCount();
  const auto start = std::chrono::steady_clock::now();
  // The transmitter is already empty, so enabling its interrupt brings the first call of Service,
  // which starts the transfer.
  Out(kBase + uart_reg::kInterruptEnable, 0x0F);
  while (rx_count.load(std::memory_order_acquire) < tx.size()) ReleaseTimeSlice();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  StopInterruptDispatcher();
  MapIoPorts(kBase, uart_reg::kCount, nullptr);
  bool same;
  {
    InterruptGuard guard;
    same = rx == tx;
  }
  std::printf("%zu MB each way in %.3f s: %.1f MB/s, %llu interrupts, data %s\n", megabytes, seconds,
              static_cast<double>(megabytes) / seconds,
              static_cast<unsigned long long>(DeliveredInterruptCount() - before), same ? "intact" : "CORRUPT");
  return same ? 0 : 1;
}
