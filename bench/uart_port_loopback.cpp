// Throughput of the UART port object: 64 MB out and back through a 16550A on
// a loopback line, with the dispatcher thread serving the interrupts; once
// by direct blocks and once a character at a time. Prints MB/s each way and
// processor seconds per MB. RTS holds the plug while the input ring is
// nearly full, as on a real line, so no byte is lost to an overflow; a run
// that stops moving (a lost byte) fails after a few seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/support/bios_ticks.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/io_bus.h"
#include "platform/lines/loopback_line.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/uart16550.h"
#include "serial/port_registry.h"
#include "serial/uart_comm_port.h"
#include "serial/uart_driver.h"

using namespace talvern;

namespace {

constexpr uint16_t kBase = 0x3F8;
// 64 MB unless the first argument gives MB; a second argument "single"
// leaves the dispatcher off, so every interrupt runs on this thread at a flag
// restore and instruction counts repeat from run to run (for callgrind).
std::size_t kTotal = 64u << 20;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool Run(UartCommPort& port, bool by_char) {
  std::vector<uint8_t> source(65536), sink(65535);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  std::size_t sent = 0, received = 0;
  bool intact = true;
  auto last_progress = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  while (received < kTotal) {
    bool progress = false;
    if (sent < kTotal) {
      const std::size_t at = sent % source.size();
      const uint16_t n = static_cast<uint16_t>(
          std::min<std::size_t>({port.OutputRoom(), kTotal - sent, source.size() - at}));
      if (n > 0) {
        if (by_char) {
          for (uint16_t i = 0; i < n; ++i) port.WriteChar(source[at + i]);
        } else {
          uint16_t written = 0;
          port.WriteBlockDirect(source.data() + at, n, written);
        }
        sent += n;
        progress = true;
      }
    }
    if (port.HasInput()) {
      uint16_t n = 0;
      if (by_char) {
        while (n < sink.size() && port.HasInput()) port.ReadChar(sink[n++]);
      } else {
        port.ReadBlockDirect(sink.data(), static_cast<uint16_t>(sink.size()), n, CharSet{});
      }
      for (uint16_t i = 0; i < n && intact; ++i) intact = sink[i] == source[(received + i) % source.size()];
      received += n;
      progress = true;
    }
    if (progress) {
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(5)) {
      std::printf("%-10s stalled after %zu of %zu bytes back (%zu sent)\n", by_char ? "character" : "block",
                  received, kTotal, sent);
      return false;
    } else {
      platform::ReleaseTimeSlice();
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double mb = kTotal / 1e6;
  std::printf("%-10s %7.1f MB/s each way  %.4f CPU s/MB  %s\n", by_char ? "character" : "block", mb / wall,
              (CpuSeconds() - cpu0) / mb, intact ? "intact" : "CORRUPTED");
  return intact;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kTotal = std::size_t(std::atoi(argv[1])) << 20;
  const bool single = argc > 2 && std::strcmp(argv[2], "single") == 0;
  uart::InitUartDriver();
  platform::ResetInterruptControllers(0xFF, 0xFF);
  auto model = std::make_unique<platform::Uart16550>(platform::UartModelKind::k16550A, 4,
                                                     std::make_unique<platform::LoopbackLine>(1 << 20));
  platform::MapIoPorts(kBase, 8, model.get());
  uart::UartSetAddress(0, kBase, 4, 0x0C);
  if (!single) platform::StartInterruptDispatcher();
  bool ok = false;
  {
    auto port = OpenUartPort(0, 115200, parity::kNone, 8, 1, 65521, 65521, DefaultPortOptions);
    if (!port) {
      std::fprintf(stderr, "cannot open the port: %u\n", LastStatus);
      return 1;
    }
    uart::SetUartFifo(kBase, true, 14);
    port->EnableHardwareFlow(65521 * 8 / 10, 65521 * 2 / 10, hw_flow::kRxFlowByRts | hw_flow::kTxFlowByCts);
    const bool plain = Run(*port, false);  // both run, whatever the first gave
    ok = Run(*port, true) && plain;
  }
  platform::StopInterruptDispatcher();
  platform::MapIoPorts(kBase, 8, nullptr);
  return ok ? 0 : 1;
}
