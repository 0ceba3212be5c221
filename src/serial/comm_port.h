#pragma once
// The serial-port abstraction every caller talks to. Operations leave their
// outcome in LastStatus; errors are reported through ReportError, never thrown.
#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string_view>

#include "platform/support/fixed_string.h"
#include "serial/error_codes.h"
#include "serial/port_record.h"
#include "serial/tick_timer.h"

namespace talvern {

// A set of byte values, bit (v mod 8) of byte (v div 8) standing for v.
struct CharSet {
  uint8_t bits[32] = {};

  constexpr bool Contains(uint8_t v) const { return (bits[v >> 3] >> (v & 7)) & 1; }
  constexpr void Add(uint8_t v) { bits[v >> 3] = static_cast<uint8_t>(bits[v >> 3] | (1u << (v & 7))); }
  constexpr void Remove(uint8_t v) { bits[v >> 3] = static_cast<uint8_t>(bits[v >> 3] & ~(1u << (v & 7))); }
  constexpr bool Empty() const {
    for (uint8_t b : bits) {
      if (b) return false;
    }
    return true;
  }
  static constexpr CharSet Of(std::initializer_list<uint8_t> values) {
    CharSet s;
    for (uint8_t v : values) s.Add(v);
    return s;
  }
};

// Every member from 64 to 96 adds v + 32, then every member from 96 to 128
// adds v - 32, so letters match in either case.
CharSet FoldDelimiterCase(const CharSet& set);

using PortOptions = uint16_t;
// The set a read uses: folded when AnyCaseDelimiters is set.
CharSet PrepareDelimiters(const CharSet& set, PortOptions options);

namespace port_option {
inline constexpr PortOptions kPartialReads = 0x0001;
inline constexpr PortOptions kKeepDelimiter = 0x0002;
inline constexpr PortOptions kPartialWrites = 0x0004;
inline constexpr PortOptions kAnyCaseDelimiters = 0x0008;
inline constexpr PortOptions kRestoreUartAtClose = 0x0010;
inline constexpr PortOptions kLowerLinesAtClose = 0x0020;
inline constexpr PortOptions kRaiseLinesAtOpen = 0x0040;
inline constexpr PortOptions kSlaveInterrupt = 0x1000;
}  // namespace port_option

extern PortOptions DefaultPortOptions;  // 0x0077

// Argument of EnableHardwareFlow.
namespace hw_flow {
inline constexpr uint8_t kRxFlowByDtr = 0x01;
inline constexpr uint8_t kRxFlowByRts = 0x02;
inline constexpr uint8_t kTxFlowByDsr = 0x04;
inline constexpr uint8_t kTxFlowByCts = 0x08;
inline constexpr uint8_t kDtrInverted = 0x10;
inline constexpr uint8_t kRtsInverted = 0x20;
inline constexpr uint8_t kDsrInverted = 0x40;
inline constexpr uint8_t kCtsInverted = 0x80;
}  // namespace hw_flow

// HardwareFlowStatus values.
namespace flow_status {
inline constexpr uint8_t kOff = 0;
inline constexpr uint8_t kFlowing = 1;
inline constexpr uint8_t kTxHeld = 2;
inline constexpr uint8_t kRemoteStopped = 3;
inline constexpr uint8_t kBoth = 4;
}  // namespace flow_status

// 8250 register bits of the status images.
namespace modem_control {
inline constexpr uint8_t kDtr = 0x01;
inline constexpr uint8_t kRts = 0x02;
inline constexpr uint8_t kOut1 = 0x04;
inline constexpr uint8_t kOut2 = 0x08;
inline constexpr uint8_t kLoop = 0x10;
}  // namespace modem_control
namespace modem_status {
inline constexpr uint8_t kDeltaCts = 0x01;
inline constexpr uint8_t kDeltaDsr = 0x02;
inline constexpr uint8_t kTrailingRing = 0x04;
inline constexpr uint8_t kDeltaDcd = 0x08;
inline constexpr uint8_t kCts = 0x10;
inline constexpr uint8_t kDsr = 0x20;
inline constexpr uint8_t kRing = 0x40;
inline constexpr uint8_t kDcd = 0x80;
}  // namespace modem_status
namespace line_status {
inline constexpr uint8_t kDataReady = 0x01;
inline constexpr uint8_t kOverrun = 0x02;
inline constexpr uint8_t kParityError = 0x04;
inline constexpr uint8_t kFramingError = 0x08;
inline constexpr uint8_t kBreak = 0x10;
inline constexpr uint8_t kThrEmpty = 0x20;
inline constexpr uint8_t kTxEmpty = 0x40;
}  // namespace line_status

// Parity values.
namespace parity {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kOdd = 1;
inline constexpr uint8_t kEven = 2;
inline constexpr uint8_t kMark = 3;
inline constexpr uint8_t kSpace = 4;
}  // namespace parity
// "None", "Odd", "Even", "Mark", "Space"; "" for a value above 4.
std::string_view ParityName(uint8_t parity);

class CommPort {
 public:
  CommPort();
  virtual ~CommPort();
  CommPort(const CommPort&) = delete;
  CommPort& operator=(const CommPort&) = delete;

  // Virtual operations, in slot order.
  virtual void ConfigureLine(int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) = 0;
  virtual void QueryLine(int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
                         bool from_hardware) = 0;
  virtual void SetControlLines(bool dtr, bool rts) = 0;
  virtual void QueryControlLines(bool& dtr, bool& rts) = 0;
  virtual void ReadChar(uint8_t& c) = 0;
  virtual void PeekAhead(uint8_t& c, uint16_t position) = 0;
  virtual void WriteChar(uint8_t c) = 0;
  virtual void KickTransmitter() = 0;
  virtual bool HasInput() = 0;
  virtual bool CanWrite() = 0;
  virtual void SendBreakSignal() = 0;
  virtual void ArmPort(bool install_vector) = 0;
  virtual void DisarmPort(bool restore_vector) = 0;
  virtual void SaveUart(UartSnapshot& snapshot) = 0;
  virtual void RestoreUart(const UartSnapshot& snapshot) = 0;
  virtual void ReportError(ErrorCode code);
  virtual void ReadString(String255& s, uint8_t max_len, const CharSet& delimiters);
  virtual void ReadBlock(uint8_t* block, uint16_t count, uint16_t& received, const CharSet& delimiters);
  virtual void ReadBlockDirect(uint8_t* block, uint16_t count, uint16_t& received,
                               const CharSet& delimiters) = 0;
  virtual void WriteString(std::string_view s);
  virtual void WriteBlock(const uint8_t* block, uint16_t count, uint16_t& written);
  virtual void WriteBlockDirect(const uint8_t* block, uint16_t count, uint16_t& written) = 0;
  virtual uint16_t InputCount() = 0;
  virtual uint16_t InputRoom() = 0;
  virtual uint16_t OutputCount() = 0;
  virtual uint16_t OutputRoom() = 0;
  virtual void ClearInput() = 0;
  virtual void ClearOutput() = 0;
  // Until the output buffer is empty or `timeout` ticks pass (a time-out or
  // a user abort is reported).
  virtual void WaitOutputSent(uint16_t timeout);
  virtual void EnableHardwareFlow(uint16_t full_mark, uint16_t resume_mark, uint8_t options) = 0;
  virtual void DisableHardwareFlow() = 0;
  virtual uint8_t HardwareFlowStatus() = 0;
  virtual uint8_t ModemControlBits() = 0;
  virtual uint8_t ModemStatusBits(uint8_t keep_mask) = 0;
  virtual uint8_t LineControlBits() = 0;
  virtual uint8_t LineStatusBits() = 0;
  virtual bool AbortRequested();
  virtual bool WaitAbortRequested();
  // Beyond the port's own operations: holds the break condition on (true)
  // until the next call with false; a port that cannot hold one sends its
  // short break instead.
  virtual void HoldBreak(bool on);
  // Puts `count` bytes back in front of the input, to be read again before
  // anything else (bytes a caller looked at and hands on). False when the
  // port cannot or has no room; nothing is put back then.
  virtual bool ReturnInput(const uint8_t* bytes, uint16_t count);
  // True when the far end is known to have finished on its own and reported
  // success (see HostLine::EndedWithSuccess); false when that is not known.
  virtual bool FarEndSucceeded();
  // True when the far end has gone for good (see HostLine::FarEndEnded).
  virtual bool FarEndEnded();
  // Whether the far end has emptied its input since it last sent, where the
  // line can tell (see HostLine::FarInputFlushed); nullopt elsewhere.
  virtual std::optional<bool> FarInputFlushed();

  // Non-virtual operations, in terms of the virtual ones.
  void ChangeBaud(int32_t baud);
  void ChangeParity(uint8_t parity);
  void ChangeDataBits(uint8_t data_bits);
  void ChangeStopBits(uint8_t stop_bits);
  bool StringComplete(uint16_t length, const CharSet& delimiters);
  uint16_t DelimiterPosition(const CharSet& delimiters);
  void ReadCharWait(uint8_t& c, uint16_t timeout);
  void PeekAheadWait(uint8_t& c, uint16_t position, uint16_t timeout);
  void ReadStringWait(String255& s, uint8_t max_len, const CharSet& delimiters, uint16_t timeout);
  void ChangeDtr(bool on);
  void ChangeRts(bool on);
  bool CarrierPresent();
  uint8_t PortNumber() const { return port_number_; }
  void InstallErrorHandler(ErrorHandler handler);
  void InstallAbortFunction(AbortFunction function);
  bool TransferActive() const;
  void SetTransferActive(bool active);
  // True with LastStatus 2923 when the timer has run out, else true with
  // 2926 when the abort function asks to stop; otherwise false after
  // releasing the processor until something may have changed.
  bool WaitEnded(const TickTimer& timer);

  // The open port; null before opening and after closing.
  PortRecord* Record = nullptr;

 protected:
  uint8_t port_number_ = 0;
  uint16_t Options() const { return Record ? Record->Options : DefaultPortOptions; }
};

}  // namespace talvern
