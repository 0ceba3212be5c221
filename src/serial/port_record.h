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

// One of a port's two ring buffers as the code on its two sides uses it.
// The producer fills free space after Head, which only it moves, and then
// publishes the bytes by adding them to Count; the consumer reads counted
// bytes from Tail, which only it moves, and then takes them off Count.
// Count is all the two sides share outside the CPU lock: Publish releases
// the bytes with it, Count acquires them. Resets of both ends (Clear,
// PutBack) run with interrupts disabled.
class PortRing {
 public:
  PortRing(uint8_t* start, uint8_t* end, uint16_t size, std::atomic<uint8_t*>& head, std::atomic<uint8_t*>& tail,
           std::atomic<uint16_t>& count)
      : start_(start), end_(end), size_(size), head_(head), tail_(tail), count_(count) {}

  uint16_t Count(std::memory_order order = std::memory_order_acquire) const { return count_.load(order); }
  uint16_t Room() const { return static_cast<uint16_t>(size_ - Count()); }
  // The byte after `at`, back at the start past the end.
  void Step(uint8_t*& at) const {
    if (++at == end_) at = start_;
  }

  // Producer side.
  uint8_t* Head() const { return head_.load(std::memory_order_relaxed); }
  RingPieces Free(uint16_t n) const { return PiecesAt(start_, end_, Head(), n); }
  // The `n` bytes filled before `next` become the consumer's. Sequentially
  // consistent where the producer then looks at a flag that the consumer
  // sets before it looks at the count (the transmitter's idle flag).
  void Publish(uint8_t* next, uint16_t n, std::memory_order order = std::memory_order_release) {
    head_.store(next, std::memory_order_relaxed);
    count_.fetch_add(n, order);
  }

  // Consumer side.
  uint8_t* Tail() const { return tail_.load(std::memory_order_relaxed); }
  RingPieces Filled(uint16_t n) const { return PiecesAt(start_, end_, Tail(), n); }
  // The counted byte `offset` places after Tail.
  uint8_t At(uint16_t offset) const {
    std::size_t i = static_cast<std::size_t>(Tail() - start_) + offset;
    if (i >= size_) i -= size_;
    return start_[i];
  }
  // The `n` bytes before `next` are read: their room goes back. The
  // interrupt service moves the tail with each FIFO load and gives the room
  // back once, as it ends (MoveTail, then Release).
  // Both return how many stay unread.
  uint16_t Consume(uint8_t* next, uint16_t n) {
    MoveTail(next);
    return Release(n);
  }
  void MoveTail(uint8_t* next) { tail_.store(next, std::memory_order_relaxed); }
  uint16_t Release(uint16_t n) { return static_cast<uint16_t>(count_.fetch_sub(n, std::memory_order_acq_rel) - n); }

  // Interrupts disabled: everything unread goes.
  void Clear() {
    tail_.store(Head(), std::memory_order_relaxed);
    count_.store(0, std::memory_order_release);
  }
  // Interrupts disabled: `n` bytes go back in front of the unread ones, in
  // their order; false when they do not fit. The producer only adds at Head,
  // so the room behind Tail is the consumer's while the count says it is free.
  bool PutBack(const uint8_t* bytes, uint16_t n) {
    if (n > Room()) return false;
    uint8_t* tail = Tail();
    for (uint16_t i = n; i > 0; --i) {
      if (tail == start_) tail = end_;
      *--tail = bytes[i - 1];
    }
    tail_.store(tail, std::memory_order_relaxed);
    count_.fetch_add(n, std::memory_order_acq_rel);
    return true;
  }

 private:
  uint8_t* const start_;
  uint8_t* const end_;
  const uint16_t size_;
  std::atomic<uint8_t*>& head_;
  std::atomic<uint8_t*>& tail_;
  std::atomic<uint16_t>& count_;
};

// The input ring (the interrupt service produces) and the output ring (the
// main program produces).
inline PortRing InputRing(PortRecord* r);
inline PortRing OutputRing(PortRecord* r);

// LastStatus := code; the installed handler (unless the do-nothing one) is
// called with a copy of the code; during a transfer LastStatus is reduced to
// its base code.
void ReportErrorOnRecord(PortRecord* record, ErrorCode code);

inline PortRing InputRing(PortRecord* r) {
  return PortRing(r->InStart, r->InEnd, r->InSize, r->InHead, r->InTail, r->InCount);
}
inline PortRing OutputRing(PortRecord* r) {
  return PortRing(r->OutStart, r->OutEnd, r->OutSize, r->OutHead, r->OutTail, r->OutCount);
}

}  // namespace talvern
