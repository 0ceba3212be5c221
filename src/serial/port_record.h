#pragma once
// The state of one open UART port, shared by the main program and the
// interrupt service. Fields the interrupt service and the main program both
// touch outside the CPU lock are atomics; counts are released after the byte
// they count is stored, and acquired before it is read.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "serial/error_codes.h"

namespace talvern {

class CommPort;

using ErrorHandler = void (*)(CommPort& owner, ErrorCode& code);
using AbortFunction = bool (*)();

// The handler installed until the application installs its own; never called.
void DoNothingErrorHandler(CommPort& owner, ErrorCode& code);
bool NeverAbort();

struct UartSnapshot {
  uint8_t MasterMask = 0;
  uint8_t SlaveMask = 0;
  uint8_t InterruptEnable = 0;
  uint8_t ModemControl = 0;
  uint8_t LineControl = 0;
  uint8_t DivisorLow = 0;
  uint8_t DivisorHigh = 0;
  uint32_t LineRate = 0;  // the rate latch, 0 when the divisor rules
  uint8_t FifoState = 0;
  uint32_t Vector = 0;  // far address, filled only for a base in PortBaseTable
};

struct PortRecord;
using CloseRoutineType = void (*)(PortRecord*& record);

struct PortRecord {
  uint16_t Base = 0;
  uint16_t Options = 0;
  uint16_t InSize = 0;
  std::atomic<uint16_t> InCount{0};
  uint16_t OutSize = 0;
  std::atomic<uint16_t> OutCount{0};
  std::atomic<uint16_t> InOverflows{0};
  uint16_t FullMark = 0;
  uint16_t ResumeMark = 0;
  int32_t Baud = 0;

  uint8_t* InStart = nullptr;
  std::atomic<uint8_t*> InHead{nullptr};  // interrupt service
  std::atomic<uint8_t*> InTail{nullptr};  // main program
  uint8_t* InEnd = nullptr;
  uint8_t* OutStart = nullptr;
  std::atomic<uint8_t*> OutHead{nullptr};  // main program
  std::atomic<uint8_t*> OutTail{nullptr};  // interrupt service
  uint8_t* OutEnd = nullptr;

  uint8_t PortNumber = 0;
  uint8_t Vector = 0;
  uint8_t Irq = 0;
  uint8_t IerImage = 0;
  uint8_t PortSlot = 0;
  uint8_t InterruptSlot = 0;
  std::atomic<uint8_t> ModemStatus{0};
  std::atomic<uint8_t> ModemControl{0};
  std::atomic<uint8_t> LineStatus{0};
  uint8_t LineControl = 0;
  std::atomic<bool> BreakReceived{false};
  std::atomic<bool> TransmitterIdle{false};
  bool OutputBuffered = false;
  std::atomic<bool> TxInterruptOn{false};
  bool Buffered = false;
  bool Is8250B = false;
  // Bytes a 16550A's FIFO holds when it raises a received-data interrupt
  // (not a time-out), as SetUartFifo set it; 0 when not known.
  uint8_t RxTrigger = 0;
  uint8_t Parity = 0;
  uint8_t DataBits = 8;
  uint8_t StopBits = 1;
  std::atomic<bool> TxHeld{false};
  std::atomic<uint8_t> TxGoLevels{0};
  std::atomic<uint8_t> TxWatchMask{0};
  std::atomic<uint8_t> RxFlowLevels{0};
  std::atomic<uint8_t> RxFlowMask{0};
  std::atomic<bool> RxStopped{false};
  bool TransferActive = false;
  CloseRoutineType CloseRoutine = nullptr;
  ErrorHandler Handler = DoNothingErrorHandler;
  CommPort* ErrorOwner = nullptr;
  AbortFunction Abort = NeverAbort;
  UartSnapshot Snapshot;
  // The port object's handle, nulled when the record is closed through
  // another handle (the exit procedure closes through the table entry).
  PortRecord** OwnerHandle = nullptr;
};

// `n` bytes of a ring buffer [start, end) from `at` on: up to the buffer's
// end, then from its start. `next` is where the byte after them lies, back
// at the start when they end exactly at the end.
struct RingPieces {
  uint8_t* first;
  uint16_t first_len;
  uint8_t* second;
  uint16_t second_len;
  uint8_t* next;
};
inline RingPieces PiecesAt(uint8_t* start, uint8_t* end, uint8_t* at, uint16_t n) {
  const auto first = static_cast<uint16_t>(std::min<std::ptrdiff_t>(n, end - at));
  uint8_t* next = first == n ? at + n : start + (n - first);
  if (next == end) next = start;
  return {at, first, start, static_cast<uint16_t>(n - first), next};
}

// LastStatus := code; the installed handler (unless the do-nothing one) is
// called with a copy of the code; during a transfer LastStatus is reduced to
// its base code.
void ReportErrorOnRecord(PortRecord* record, ErrorCode code);

}  // namespace talvern
