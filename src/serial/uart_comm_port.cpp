/*
 * Carries out the CommPort interface on the UART driver. Most methods hand Record to the matching
 * driver function, while block transfers, buffer counts and hardware flow settings work directly
 * on the record's rings and atomic fields. Input goes from the interrupt service into the input
 * ring, where block reads search it for a delimiter and take it out; output is copied into the
 * output ring, published, and the transmitter kicked. That record is shared with the interrupt
 * service, so related changes are made together with interrupts disabled. Apart from IsOpen and
 * destruction, the methods working on Record need a successful open first.
 */
#include "serial/uart_comm_port.h"

#include <algorithm>
#include <cstring>

#include "platform/pc/cpu.h"
#include "platform/pc/io_bus.h"
#include "platform/pc/pc_serial_ports.h"
#include "serial/uart_driver.h"

namespace talvern {

using platform::InterruptGuard;

namespace {

// These are modem status register bits, so the masks built from them compare directly with
// ModemStatus in LoadTransmitter.
constexpr uint8_t kTxWatchDsr = modem_status::kDsr;
constexpr uint8_t kTxWatchCts = modem_status::kCts;

// Position (1-based) of the first of the first `n` buffered bytes that is in
// `set`, or 0.
uint16_t FindDelimiter(PortRecord* r, uint16_t n, const CharSet& set) {
  // The bytes may wrap past the ring's end and so come in two pieces. With first_len 3, a match at
  // second[1] gives position 3 + 1 + 1 = 5.
  const RingPieces p = InputRing(r).Filled(n);
  for (uint16_t i = 0; i < p.first_len; ++i) {
    if (set.Contains(p.first[i])) return static_cast<uint16_t>(i + 1);
  }
  for (uint16_t i = 0; i < p.second_len; ++i) {
    if (set.Contains(p.second[i])) return static_cast<uint16_t>(p.first_len + i + 1);
  }
  return 0;
}

}  // namespace

UartCommPort::UartCommPort(uint8_t port_number, int32_t baud, uint8_t parity, uint8_t data_bits,
                           uint8_t stop_bits, uint16_t in_size, uint16_t out_size, PortOptions options) {
  uart::UartOpen(Record, port_number, baud, parity, data_bits, stop_bits, in_size, out_size, options);
  if (LastStatus != 0) {
    // UartClose sets LastStatus to 0 when it has a record to close, so the reason is carried
    // across the call.
    const ErrorCode why = LastStatus;
    uart::UartClose(Record);
    LastStatus = why;
    return;
  }
  // A close through some other handle uses this address to null Record, which keeps the destructor
  // from closing a freed record. The object must therefore stay where it was constructed while the
  // port is open.
  Record->OwnerHandle = &Record;
  port_number_ = port_number;
}

UartCommPort::~UartCommPort() {
  if (Record != nullptr) uart::UartClose(Record);
}

// A baud of 0 keeps the current rate and changes only parity, data bits and stop bits. Values out
// of range are reported and leave the line as it was.
void UartCommPort::ConfigureLine(int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) {
  uart::ConfigureLine(Record, baud, parity, data_bits, stop_bits);
}

// With from_hardware the driver waits, interrupts disabled, until the transmitter is empty, then
// refreshes the record from the registers; otherwise the record's last known settings are
// returned.
void UartCommPort::QueryLine(int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
                             bool from_hardware) {
  uart::QueryLine(Record, baud, parity, data_bits, stop_bits, from_hardware);
}

void UartCommPort::SetControlLines(bool dtr, bool rts) { uart::SetControlLines(Record, dtr, rts); }
void UartCommPort::QueryControlLines(bool& dtr, bool& rts) { uart::QueryControlLines(Record, dtr, rts); }
void UartCommPort::ReadChar(uint8_t& c) { uart::ReadChar(Record, c); }
// Positions count from 1; position 0 is reported as a programming error, and on failure c is 0xFF.
void UartCommPort::PeekAhead(uint8_t& c, uint16_t position) { uart::PeekAhead(Record, c, position); }
// Does not wait for room: with the output ring full, the byte is not stored and kBufferFull is
// reported.
void UartCommPort::WriteChar(uint8_t c) { uart::WriteChar(Record, c); }
void UartCommPort::KickTransmitter() { uart::KickTransmitter(Record); }
bool UartCommPort::HasInput() { return uart::HasInput(Record); }
bool UartCommPort::CanWrite() { return uart::CanWrite(Record); }
void UartCommPort::SendBreakSignal() { uart::SendBreakSignal(Record); }

// Turning the break on first waits for the transmitter to empty, so bytes already in the UART go
// out whole. The break then lasts until a call with false.
void UartCommPort::HoldBreak(bool on) { uart::HoldBreak(Record, on); }

bool UartCommPort::FarEndSucceeded() {
  const platform::HostLine* line = platform::ComHostLine(port_number_);
  return line != nullptr && line->EndedWithSuccess();
}

bool UartCommPort::FarEndEnded() {
  const platform::HostLine* line = platform::ComHostLine(port_number_);
  return line != nullptr && line->FarEndEnded();
}

// An empty result means the port has no host line, which is different from a line answering false.
std::optional<bool> UartCommPort::FarInputFlushed() {
  const platform::HostLine* line = platform::ComHostLine(port_number_);
  if (line == nullptr) return std::nullopt;
  return line->FarInputFlushed();
}

bool UartCommPort::ReturnInput(const uint8_t* bytes, uint16_t count) {
  return uart::ReturnInput(Record, bytes, count);
}
void UartCommPort::ArmPort(bool install_vector) { uart::ArmPort(Record, install_vector); }
void UartCommPort::DisarmPort(bool restore_vector) { uart::DisarmPort(Record, restore_vector); }
void UartCommPort::SaveUart(UartSnapshot& snapshot) { uart::SaveUart(Record, snapshot); }
void UartCommPort::RestoreUart(const UartSnapshot& snapshot) { uart::RestoreUart(Record, snapshot); }
void UartCommPort::ReportError(ErrorCode code) { uart::ReportError(Record, code); }

void UartCommPort::ReadBlock(uint8_t* block, uint16_t count, uint16_t& received, const CharSet& delimiters) {
  PortRecord* r = Record;
  // The character path reports a line error or a lost byte with the byte it
  // takes next, and drops that byte. With none waiting, taking the bytes at
  // once is what taking them one by one does before anything new arrives.
  if ((count == 0 && delimiters.Empty()) || !r->Buffered || uart::InputErrorPending(r)) {
    CommPort::ReadBlock(block, count, received, delimiters);
    return;
  }
  LastStatus = 0;
  const PortOptions options = Options();
  const CharSet set = PrepareDelimiters(delimiters, options);
  // Without kPartialReads an incomplete block is refused before anything leaves the ring, so the
  // caller can try again later.
  if (!(options & port_option::kPartialReads) && !StringComplete(count, set)) {
    ReportError(Reported(ecode::kNoChars));
    return;
  }
  const uint16_t available = InputRing(r).Count();
  // A count of 0 means everything buffered up to a delimiter, so the block must have room for all
  // of it.
  uint16_t n = count == 0 ? available : std::min(available, count);
  bool on_delimiter = false;
  if (!set.Empty() && n != 0) {
    if (const uint16_t at = FindDelimiter(r, n, set); at != 0) {
      n = at;
      on_delimiter = true;
    }
  }
  uart::TakeInput(r, block, n);
  // The delimiter is always taken from the ring and copied, but counted only with kKeepDelimiter.
  // With 10 bytes buffered, count 8 and a delimiter at position 5, n becomes 5 and received is 4,
  // or 5 when it is kept.
  received = static_cast<uint16_t>(n - ((on_delimiter && !(options & port_option::kKeepDelimiter)) ? 1 : 0));
  // As the character path: it ends short when the input runs out first.
  if (!on_delimiter && (count == 0 || n < count)) {
    ReportError(Reported(n == 0 ? ecode::kNoChars : ecode::kBlockShort));
  }
}

// Unlike ReadBlock, this does not turn to the character path when a line error or lost byte is
// pending on a buffered port; the error stays in the record for a later ReadChar to report.
void UartCommPort::ReadBlockDirect(uint8_t* block, uint16_t count, uint16_t& received,
                                   const CharSet& delimiters) {
  LastStatus = 0;
  if (count == 0 && delimiters.Empty()) {
    ReportError(Reported(ecode::kProgrammingError));
    received = 0;
    return;
  }
  PortRecord* r = Record;
  if (!r->Buffered) {
    ReadBlock(block, count, received, delimiters);
    return;
  }
  const PortOptions options = Options();
  const CharSet set = PrepareDelimiters(delimiters, options);
  if (!(options & port_option::kPartialReads) && !StringComplete(count, set)) {
    ReportError(Reported(ecode::kNoChars));
    return;
  }
  uint16_t n = std::min(InputRing(r).Count(), count);
  if (n == 0) {
    ReportError(Reported(ecode::kNoChars));
    received = 0;
    return;
  }
  bool on_delimiter = false;
  if (!set.Empty()) {
    if (const uint16_t at = FindDelimiter(r, n, set); at != 0) {
      n = at;
      on_delimiter = true;
    }
  }
  uart::TakeInput(r, block, n);
  received = static_cast<uint16_t>(n - ((on_delimiter && !(options & port_option::kKeepDelimiter)) ? 1 : 0));
  // Short only counts when no delimiter ended the block.
  if (n < count && !on_delimiter) ReportError(Reported(ecode::kBlockShort));
}

void UartCommPort::WriteBlockDirect(const uint8_t* block, uint16_t count, uint16_t& written) {
  LastStatus = 0;
  written = 0;
  if (count == 0) {
    ReportError(Reported(ecode::kProgrammingError));
    return;
  }
  PortRecord* r = Record;
  if (!r->OutputBuffered) {
    WriteBlock(block, count, written);
    return;
  }
  // Read without the lock because the interrupt service only frees output space: the room can grow
  // before the copy, not shrink.
  const uint16_t room = OutputRoom();
  if (!(Options() & port_option::kPartialWrites) && room < count) {
    ReportError(Reported(ecode::kBufferFull));
    return;
  }
  // With kPartialWrites, a count of 100 and room for 60 stores 60 bytes. No error is reported, so
  // the caller must compare written with its count.
  count = std::min(count, room);
  // The free space is ours alone: the interrupt service reads only counted
  // bytes, so the copy runs outside the lock and the count publishes it.
  PortRing out = OutputRing(r);
  const RingPieces p = out.Free(count);
  std::memcpy(p.first, block, p.first_len);
  std::memcpy(p.second, block + p.first_len, p.second_len);
  {
    InterruptGuard guard;
    out.Publish(p.next, count);
    // An idle transmitter gets no further interrupt to notice the new bytes, so it must be
    // started; a busy one takes them at its next transmit interrupt.
    uart::KickTransmitter(r);
  }
  written = count;
}

uint16_t UartCommPort::InputCount() { return InputRing(Record).Count(); }

uint16_t UartCommPort::InputRoom() {
  return InputRing(Record).Room();
}

uint16_t UartCommPort::OutputCount() { return OutputRing(Record).Count(); }

uint16_t UartCommPort::OutputRoom() {
  return OutputRing(Record).Room();
}

void UartCommPort::ClearInput() {
  PortRecord* r = Record;
  InterruptGuard guard;
  InputRing(r).Clear();
  // With the ring empty no later read would bring the count below the resume mark, so a stopped
  // far end has to be released here.
  if (r->RxStopped.load(std::memory_order_relaxed)) uart::ReleaseRemoteSender(r);
}

// Also resets the UART's transmit FIFO when it was enabled through SetUartFifo, so bytes already
// loaded there are dropped too.
void UartCommPort::ClearOutput() { uart::ClearTransmitter(Record); }

void UartCommPort::EnableHardwareFlow(uint16_t full_mark, uint16_t resume_mark, uint8_t options) {
  LastStatus = 0;
  if (options == 0) {
    ReportError(Reported(ecode::kProgrammingError));
    return;
  }
  PortRecord* r = Record;
  // The marks must satisfy 10 <= resume <= full <= InSize. The far end is stopped around the full
  // mark and released only below the resume mark, so a gap between them keeps the lines from
  // toggling on every few bytes.
  if (full_mark < 10 || full_mark > r->InSize || resume_mark < 10 || resume_mark > full_mark) {
    ReportError(Reported(ecode::kOutOfRange));
    return;
  }
  uint8_t watch = 0;
  if (options & hw_flow::kTxFlowByDsr) watch |= kTxWatchDsr;
  if (options & hw_flow::kTxFlowByCts) watch |= kTxWatchCts;
  // Holds the level each watched line must show for sending. Watching DSR and CTS with
  // kCtsInverted leaves only the DSR bit, so output flows while DSR is high and CTS is low.
  uint8_t go = watch;
  if (options & hw_flow::kDsrInverted) go &= static_cast<uint8_t>(~kTxWatchDsr);
  if (options & hw_flow::kCtsInverted) go &= static_cast<uint8_t>(~kTxWatchCts);
  uint8_t rx_mask = 0;
  if (options & hw_flow::kRxFlowByDtr) rx_mask |= modem_control::kDtr;
  if (options & hw_flow::kRxFlowByRts) rx_mask |= modem_control::kRts;
  // The levels that let the far end send; StopRemoteSender drives the complement on the masked
  // lines. With kRtsInverted, RTS is low to flow and high to stop.
  uint8_t flowing = rx_mask;
  if (options & hw_flow::kDtrInverted) flowing &= static_cast<uint8_t>(~modem_control::kDtr);
  if (options & hw_flow::kRtsInverted) flowing &= static_cast<uint8_t>(~modem_control::kRts);
  // Levels before masks, all at once: the interrupt service must never
  // judge the lines against a half-written set.
  InterruptGuard guard;
  r->FullMark = full_mark;
  r->ResumeMark = resume_mark;
  r->TxGoLevels.store(go, std::memory_order_relaxed);
  r->RxFlowLevels.store(flowing, std::memory_order_relaxed);
  r->TxWatchMask.store(watch, std::memory_order_relaxed);
  r->RxFlowMask.store(rx_mask, std::memory_order_relaxed);
}

void UartCommPort::DisableHardwareFlow() {
  PortRecord* r = Record;
  InterruptGuard guard;
  // The old mask is kept because it tells which lines may need to go back to their flowing level.
  const uint8_t rx_mask = r->RxFlowMask.exchange(0, std::memory_order_relaxed);
  r->TxWatchMask.store(0, std::memory_order_relaxed);
  // Holds left behind would freeze the link for good.
  if (r->RxStopped.exchange(false, std::memory_order_relaxed) && rx_mask != 0) {
    // ReleaseRemoteSender would do nothing here, since the mask is already 0. Only the flow lines
    // change: image 0x09 with mask and level 0x02 (RTS) gives 0x0B, leaving DTR and OUT2 alone.
    const uint8_t levels = r->RxFlowLevels.load(std::memory_order_relaxed);
    const uint8_t image = r->ModemControl.load(std::memory_order_relaxed);
    const uint8_t value = static_cast<uint8_t>((image & ~rx_mask) | (levels & rx_mask));
    platform::UartPorts(r->Base).Out(platform::uart_reg::kModemControl, value);
    r->ModemControl.store(value, std::memory_order_relaxed);
  }
  // Cleared before the kick, because KickTransmitter does nothing while output is held.
  r->TxHeld.store(false, std::memory_order_relaxed);
  if (OutputRing(r).Count(std::memory_order_relaxed) != 0) uart::KickTransmitter(r);
}

uint8_t UartCommPort::HardwareFlowStatus() {
  const PortRecord* r = Record;
  if (r->RxFlowMask.load(std::memory_order_relaxed) == 0 && r->TxWatchMask.load(std::memory_order_relaxed) == 0) {
    return flow_status::kOff;
  }
  const bool held = r->TxHeld.load(std::memory_order_relaxed);
  const bool stopped = r->RxStopped.load(std::memory_order_relaxed);
  if (held && stopped) return flow_status::kBoth;
  if (held) return flow_status::kTxHeld;
  if (stopped) return flow_status::kRemoteStopped;
  return flow_status::kFlowing;
}

uint8_t UartCommPort::ModemControlBits() { return Record->ModemControl.load(std::memory_order_relaxed); }

// Returns the bits as they were before clearing: 0xB1 with keep_mask 0xF0 returns 0xB1 and leaves
// 0xB0. While transmit flow control is on, the mask must keep the watched level bits, as
// LoadTransmitter judges the lines from this image.
uint8_t UartCommPort::ModemStatusBits(uint8_t keep_mask) {
  // Read and cleared in one step: a delta the interrupt service sets in
  // between is not lost.
  return Record->ModemStatus.fetch_and(keep_mask, std::memory_order_relaxed);
}

// The record's image, not the register: a break set by HoldBreak does not show in it.
uint8_t UartCommPort::LineControlBits() { return Record->LineControl; }

uint8_t UartCommPort::LineStatusBits() {
  constexpr uint8_t kErrors = line_status::kOverrun | line_status::kParityError | line_status::kFramingError |
                              line_status::kBreak;
  // Clearing the errors also takes them from the character path: ReadChar will not report an
  // overrun, parity or framing error already collected here.
  return Record->LineStatus.fetch_and(static_cast<uint8_t>(~kErrors), std::memory_order_relaxed);
}

}  // namespace talvern
