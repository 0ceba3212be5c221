#pragma once
// The 8250/16450/16550 registers and their bits, as the model implements
// them and the driver programs them: one set of names for both sides.
#include <cstdint>

#include "platform/pc/io_bus.h"

namespace talvern::platform {

namespace uart_reg {
inline constexpr uint16_t kData = 0;             // RBR / THR, DLL with DLAB
inline constexpr uint16_t kInterruptEnable = 1;  // DLM with DLAB
inline constexpr uint16_t kInterruptId = 2;      // IIR read, FCR write
inline constexpr uint16_t kFifoControl = 2;
inline constexpr uint16_t kLineControl = 3;
inline constexpr uint16_t kModemControl = 4;
inline constexpr uint16_t kLineStatus = 5;
inline constexpr uint16_t kModemStatus = 6;
inline constexpr uint16_t kScratch = 7;
inline constexpr uint16_t kCount = 8;
}  // namespace uart_reg

namespace uart_ier {
inline constexpr uint8_t kReceivedData = 0x01;
inline constexpr uint8_t kTransmitEmpty = 0x02;
inline constexpr uint8_t kLineStatus = 0x04;
inline constexpr uint8_t kModemStatus = 0x08;
inline constexpr uint8_t kImplemented = 0x0F;
inline constexpr uint8_t kUnused = 0xF0;  // read 0 on every part
}  // namespace uart_ier

namespace uart_iir {
inline constexpr uint8_t kNonePending = 0x01;
inline constexpr uint8_t kModemStatus = 0x00;
inline constexpr uint8_t kTransmitEmpty = 0x02;
inline constexpr uint8_t kReceivedData = 0x04;
inline constexpr uint8_t kLineStatus = 0x06;
inline constexpr uint8_t kCharTimeout = 0x0C;
inline constexpr uint8_t kSource = 0x06;    // bits 1-2: which condition
inline constexpr uint8_t kUnused = 0x30;    // read 0 on every part
inline constexpr uint8_t kFifoBits = 0xC0;  // bits 6-7: the FIFO's state
inline constexpr uint8_t kFifoUsable = 0xC0;
inline constexpr uint8_t kFifoUnusable = 0x80;
}  // namespace uart_iir

namespace uart_fcr {
inline constexpr uint8_t kEnable = 0x01;
inline constexpr uint8_t kClearReceive = 0x02;
inline constexpr uint8_t kClearTransmit = 0x04;
inline constexpr uint8_t kTriggerShift = 6;
inline constexpr uint8_t kTrigger1 = 0x00;
inline constexpr uint8_t kTrigger4 = 0x40;
inline constexpr uint8_t kTrigger8 = 0x80;
inline constexpr uint8_t kTrigger14 = 0xC0;
}  // namespace uart_fcr

namespace uart_lcr {
inline constexpr uint8_t kWordLength = 0x03;
inline constexpr uint8_t kTwoStopBits = 0x04;
inline constexpr uint8_t kParityBits = 0x38;
inline constexpr uint8_t kParityEnable = 0x08;
inline constexpr uint8_t kBreak = 0x40;
inline constexpr uint8_t kDlab = 0x80;
}  // namespace uart_lcr

namespace uart_mcr {
inline constexpr uint8_t kDtr = 0x01;
inline constexpr uint8_t kRts = 0x02;
inline constexpr uint8_t kOut1 = 0x04;
inline constexpr uint8_t kOut2 = 0x08;  // gates the IRQ output on a PC
inline constexpr uint8_t kLoop = 0x10;
inline constexpr uint8_t kImplemented = 0x1F;
inline constexpr uint8_t kUnused = 0xE0;  // read 0 on every part
}  // namespace uart_mcr

namespace uart_lsr {
inline constexpr uint8_t kDataReady = 0x01;
inline constexpr uint8_t kOverrun = 0x02;
inline constexpr uint8_t kParity = 0x04;
inline constexpr uint8_t kFraming = 0x08;
inline constexpr uint8_t kBreak = 0x10;
inline constexpr uint8_t kErrors = 0x1E;
inline constexpr uint8_t kThrEmpty = 0x20;
inline constexpr uint8_t kTransmitterEmpty = 0x40;
inline constexpr uint8_t kFifoError = 0x80;
}  // namespace uart_lsr

namespace uart_msr {
inline constexpr uint8_t kDeltaCts = 0x01;
inline constexpr uint8_t kDeltaDsr = 0x02;
inline constexpr uint8_t kTrailingRi = 0x04;
inline constexpr uint8_t kDeltaDcd = 0x08;
inline constexpr uint8_t kDeltas = 0x0F;
inline constexpr uint8_t kCts = 0x10;
inline constexpr uint8_t kDsr = 0x20;
inline constexpr uint8_t kRi = 0x40;
inline constexpr uint8_t kDcd = 0x80;
}  // namespace uart_msr

// The divisor latch runs off 1.8432 MHz / 16.
inline constexpr int32_t kUartClockBaud = 115200;

// Today's lines run at rates no divisor of 115200 gives (230400 to several
// million, or 250000). Our UART has a rate latch for them: with LCR set to
// kRateLatchAccess (DLAB and a word no driver writes for framing, the key
// the 16650 uses for its extra registers), offsets 4 to 7 read and write
// the line rate, least significant byte first. It takes effect, like the
// divisor, when DLAB goes back to 0; writing the divisor latch clears it,
// so a driver that knows only the divisor gets the divisor's rate.
inline constexpr uint8_t kRateLatchAccess = 0xBF;
inline constexpr uint16_t kRateLatchOffset = 4;

// The registers of the UART at one base address, by offset.
class UartPorts {
 public:
  explicit UartPorts(uint16_t base) : base_(base) {}
  uint16_t Port(uint16_t offset) const { return static_cast<uint16_t>(base_ + offset); }
  uint8_t In(uint16_t offset) const { return platform::In(Port(offset)); }
  void Out(uint16_t offset, uint8_t value) const { platform::Out(Port(offset), value); }
  void OutString(uint16_t offset, const uint8_t* data, std::size_t n) const {
    platform::OutString(Port(offset), data, n);
  }
  void InString(uint16_t offset, uint8_t* data, std::size_t n) const { platform::InString(Port(offset), data, n); }

 private:
  uint16_t base_;
};

}  // namespace talvern::platform
