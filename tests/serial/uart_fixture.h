#pragma once
// The small PC a driver test needs: 16550-family models on test lines at
// chosen addresses, fresh interrupt controllers, a virtual clock, and the
// driver's tables put back afterwards. Interrupts are delivered only when
// the test (or a flag restore, or an idle call) lets them through.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/pc/bios.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/io_bus.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/uart16550.h"
#include "testing/virtual_tick_source.h"
#include "serial/port_registry.h"
#include "serial/uart_driver.h"
#include "testing/scripted_line.h"

namespace talvern::testing {

inline uint8_t Reg(uint16_t base, uint16_t offset) { return platform::In(static_cast<uint16_t>(base + offset)); }

class UartFixture : public ::testing::Test {
 protected:
  UartFixture() {
    std::memcpy(saved_base_, uart::PortBaseTable, sizeof saved_base_);
    std::memcpy(saved_irq_, uart::PortIrqTable, sizeof saved_irq_);
    std::memcpy(saved_vector_, uart::PortVectorTable, sizeof saved_vector_);
    saved_mode_ = uart::Com34AddressMode;
    uart::Com34AddressMode = 1;
    uart::InitUartDriver();
    platform::ResetInterruptControllers(0xFF, 0xFF);
  }

  ~UartFixture() override {
    CloseAllOpenPorts();
    for (const Placed& p : placed_) platform::MapIoPorts(p.base, 8, nullptr);
    placed_.clear();
    std::memcpy(uart::PortBaseTable, saved_base_, sizeof saved_base_);
    std::memcpy(uart::PortIrqTable, saved_irq_, sizeof saved_irq_);
    std::memcpy(uart::PortVectorTable, saved_vector_, sizeof saved_vector_);
    uart::Com34AddressMode = saved_mode_;
    platform::ResetBiosIdentity();
    platform::ResetInterruptControllers();
  }

  // A UART of `kind` at `base` on IRQ `irq`, its far side a fresh test line.
  platform::ScriptedLine& Place(uint16_t base, uint8_t irq, platform::UartModelKind kind = platform::UartModelKind::k16550A,
                  bool loopback = false) {
    auto line = std::make_unique<platform::ScriptedLine>();
    if (loopback) line->SetLoopback(1 << 16);
    platform::ScriptedLine& ref = *line;
    auto model = std::make_unique<platform::Uart16550>(kind, irq, std::move(line));
    platform::MapIoPorts(base, 8, model.get());
    placed_.push_back({base, std::move(model)});
    return ref;
  }

  platform::Uart16550& Model(std::size_t i) { return *placed_.at(i).model; }

  // Lets every pending interrupt run, as a flag restore would.
  static void Deliver() { platform::DeliverPendingInterrupts(); }


  platform::VirtualTickSource clock_{100};
  platform::ScopedTickSource scope_{clock_};

 private:
  struct Placed {
    uint16_t base;
    std::unique_ptr<platform::Uart16550> model;
  };
  std::vector<Placed> placed_;
  uint16_t saved_base_[uart::kPortCount];
  uint8_t saved_irq_[uart::kPortCount];
  uint8_t saved_vector_[uart::kPortCount];
  uint8_t saved_mode_;
};

}  // namespace talvern::testing
