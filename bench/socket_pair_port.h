#pragma once
// The set-up the port benchmarks share: COM1 as an emulated 16550A whose
// host line is one end of a socket pair, the dispatcher thread running, and
// the port open at 115200 8N1 with the FIFO on and RTS/CTS flow control, as
// the terminal runs it. The far end is the other descriptor.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/lines/host_line.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/io_bus.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/uart16550.h"
#include "serial/port_registry.h"
#include "serial/uart_comm_port.h"
#include "serial/uart_driver.h"

namespace talvern::bench {

class SocketPairPort {
 public:
  static constexpr uint16_t kBase = 0x3F8;

  // False (with a message on standard error) when something could not be set up.
  bool Open() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    std::string error;
    auto line = platform::MakeDescriptorLine(fds[0], "socket pair", error);
    if (!line) {
      std::fprintf(stderr, "%s\n", error.c_str());
      close(fds[1]);
      return false;
    }
    far_ = fds[1];
    uart::InitUartDriver();
    platform::ResetInterruptControllers(0xFF, 0xFF);
    model_ = std::make_unique<platform::Uart16550>(platform::UartModelKind::k16550A, 4, std::move(line));
    platform::MapIoPorts(kBase, 8, model_.get());
    uart::UartSetAddress(0, kBase, 4, 0x0C);
    platform::StartInterruptDispatcher();
    port_ = OpenUartPort(0, 115200, parity::kNone, 8, 1, 65521, 65521, DefaultPortOptions);
    if (!port_) {
      std::fprintf(stderr, "cannot open the port: %u\n", LastStatus);
      return false;
    }
    uart::SetUartFifo(kBase, true, 14);
    // The far end is held back, never overrun.
    port_->EnableHardwareFlow(49152, 16384, hw_flow::kRxFlowByRts | hw_flow::kTxFlowByCts);
    return true;
  }

  ~SocketPairPort() {
    port_.reset();
    platform::StopInterruptDispatcher();
    if (model_) platform::MapIoPorts(kBase, 8, nullptr);
    model_.reset();
    if (far_ >= 0) close(far_);
  }

  UartCommPort& port() { return *port_; }
  int far() const { return far_; }

 private:
  int far_ = -1;
  std::unique_ptr<platform::Uart16550> model_;
  std::unique_ptr<UartCommPort> port_;
};

}  // namespace talvern::bench
