/*
 * Bytes arrive through Accept, from Feed or from a connected peer's PassOn, wait in input_ and
 * leave from its front through the read methods. Written bytes go through PassOn to the peer or
 * output_, or wait in held_ while output is held. One mutex guards these queues; it is not
 * recursive, so it is released before PassOn and before an error is reported. Line settings, modem
 * lines and flow control are only values kept in the Record, so a test sets or reads them with no
 * hardware behind them.
 */
#include "testing/memory_port.h"

#include <algorithm>

#include "platform/support/bios_ticks.h"

namespace talvern::testing {

// Starts as an open, buffered port at 2400 baud with 8 data bits and 1 stop bit, and with CTS, DSR
// and DCD on, so code that looks for a carrier finds one without any setup.
MemoryPort::MemoryPort(uint16_t in_size, uint16_t out_size, PortOptions options) {
  Record = new PortRecord;
  Record->InSize = in_size;
  Record->OutSize = out_size;
  Record->Options = options;
  Record->Buffered = true;
  Record->OutputBuffered = true;
  Record->Baud = 2400;
  Record->DataBits = 8;
  Record->StopBits = 1;
  Record->LineControl = 0x03;
  Record->ModemStatus = modem_status::kCts | modem_status::kDsr | modem_status::kDcd;
  Record->ModemControl = modem_control::kOut2 | modem_control::kDtr | modem_control::kRts;
}

// The Record was allocated by this class's constructor, so it is freed here; the pointer is
// cleared because the CommPort base is destroyed only after this body.
MemoryPort::~MemoryPort() {
  delete Record;
  Record = nullptr;
}

void MemoryPort::Accept(const uint8_t* bytes, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    // ReturnInput can push the queue past InSize, and the min keeps this unsigned subtraction from
    // wrapping. With InSize 4096 and 4090 bytes waiting, 10 new bytes find room for 6; the last 4
    // are dropped and added to InOverflows, which stops at 65535.
    const std::size_t room = Record->InSize - std::min<std::size_t>(input_.size(), Record->InSize);
    if (n > room) {
      Record->InOverflows = static_cast<uint16_t>(std::min<std::size_t>(65535, Record->InOverflows + n - room));
      n = room;
    }
    input_.insert(input_.end(), bytes, bytes + n);
  }
  // The wake comes after the lock is released, so a thread it rouses can take the mutex at once.
  platform::SignalWake();
}

void MemoryPort::Feed(std::string_view bytes) {
  Accept(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void MemoryPort::Feed(const std::vector<uint8_t>& bytes) { Accept(bytes.data(), bytes.size()); }

std::string MemoryPort::TakeOutput() {
  std::lock_guard lock(mutex_);
  std::string out;
  out.swap(output_);
  return out;
}

// A baud of 0 keeps the present speed. One outside 110 to 115200 is refused before anything is
// stored, so the old parity, data bits and stop bits stay as well.
void MemoryPort::ConfigureLine(int32_t baud, uint8_t p, uint8_t data_bits, uint8_t stop_bits) {
  LastStatus = 0;
  if (baud != 0) {
    if (baud < 110 || baud > 115200) {
      ReportError(Reported(ecode::kBadBaud));
      return;
    }
    Record->Baud = baud;
  }
  Record->Parity = p;
  Record->DataBits = data_bits;
  Record->StopBits = stop_bits;
}

// The unnamed last argument makes no difference: there are no registers to read, so the answer
// comes from the Record.
void MemoryPort::QueryLine(int32_t& baud, uint8_t& p, uint8_t& data_bits, uint8_t& stop_bits, bool) {
  baud = Record->Baud;
  p = Record->Parity;
  data_bits = Record->DataBits;
  stop_bits = Record->StopBits;
}

void MemoryPort::SetControlLines(bool dtr, bool rts) {
  Record->ModemControl = static_cast<uint8_t>(modem_control::kOut2 | (dtr ? modem_control::kDtr : 0) |
                                              (rts ? modem_control::kRts : 0));
}

void MemoryPort::QueryControlLines(bool& dtr, bool& rts) {
  dtr = Record->ModemControl & modem_control::kDtr;
  rts = Record->ModemControl & modem_control::kRts;
}

// Only logs the change with its tick; bytes written during the break are not delayed.
void MemoryPort::HoldBreak(bool on) { break_changes_.push_back({on, platform::BiosTickCount()}); }

// Puts the bytes ahead of the waiting input in their own order, without checking InSize, so it
// always succeeds.
bool MemoryPort::ReturnInput(const uint8_t* bytes, uint16_t count) {
  std::lock_guard lock(mutex_);
  input_.insert(input_.begin(), bytes, bytes + count);
  return true;
}

void MemoryPort::ReadChar(uint8_t& c) {
  LastStatus = 0;
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    if (input_.empty()) {
      empty = true;
    } else {
      c = input_.front();
      input_.pop_front();
    }
  }
  // Reporting waits until the lock is gone, so whatever it runs may call this port again.
  // LastStatus is set afterwards, so the caller finds plain kNoChars there whatever the report
  // left.
  if (empty) {
    c = 0xFF;
    ReportError(Reported(ecode::kNoChars));
    LastStatus = ecode::kNoChars;
    return;
  }
  // The byte in c is valid even when the overflow is reported. The exchange clears the whole
  // count, so any number of lost bytes gives one report.
  if (Record->InOverflows.exchange(0) > 0) ReportError(Reported(ecode::kBufferFull));
}

// Positions count from 1, the byte ReadChar would return next. Position 0, or one past the end of
// the queue, gives 0xFF and kNoChars; nothing is removed in either case.
void MemoryPort::PeekAhead(uint8_t& c, uint16_t position) {
  LastStatus = 0;
  std::unique_lock lock(mutex_);
  if (position == 0 || input_.size() < position) {
    lock.unlock();
    c = 0xFF;
    ReportError(Reported(ecode::kNoChars));
    LastStatus = ecode::kNoChars;
    return;
  }
  c = input_[position - 1];
}

// Must be called without the mutex: it locks it to append to output_, and handing over to a peer
// with it held could deadlock two ports connected to each other. The hook runs last, once per
// byte, and may therefore use this port.
void MemoryPort::PassOn(const uint8_t* bytes, std::size_t n) {
  if (peer_) {
    peer_->Accept(bytes, n);
  } else {
    std::lock_guard lock(mutex_);
    output_.append(reinterpret_cast<const char*>(bytes), n);
  }
  if (on_write_) {
    for (std::size_t i = 0; i < n; ++i) on_write_(bytes[i]);
  }
}

void MemoryPort::HoldOutput(bool on) {
  std::string held;
  {
    std::lock_guard lock(mutex_);
    hold_output_ = on;
    if (!on) held.swap(held_);
  }
  // When holding is switched on, held is empty and no bytes move.
  PassOn(reinterpret_cast<const uint8_t*>(held.data()), held.size());
}

void MemoryPort::WriteChar(uint8_t c) {
  LastStatus = 0;
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    if (hold_output_) {
      // The size limit applies only while output is held; otherwise bytes pass straight on and the
      // buffer stays empty. A byte that does not fit is dropped and reported as kBufferFull.
      full = held_.size() >= Record->OutSize;
      if (!full) {
        held_.push_back(static_cast<char>(c));
        return;
      }
    }
  }
  if (full) {
    ReportError(Reported(ecode::kBufferFull));
    return;
  }
  PassOn(&c, 1);
}

bool MemoryPort::HasInput() {
  std::lock_guard lock(mutex_);
  return !input_.empty();
}

bool MemoryPort::CanWrite() { return OutputRoom() > 0; }

uint16_t MemoryPort::OutputCount() {
  std::lock_guard lock(mutex_);
  return static_cast<uint16_t>(held_.size());
}

uint16_t MemoryPort::OutputRoom() { return static_cast<uint16_t>(Record->OutSize - OutputCount()); }

void MemoryPort::ClearOutput() {
  std::lock_guard lock(mutex_);
  held_.clear();
}

uint16_t MemoryPort::InputCount() {
  std::lock_guard lock(mutex_);
  return static_cast<uint16_t>(input_.size());
}

uint16_t MemoryPort::InputRoom() { return static_cast<uint16_t>(Record->InSize - InputCount()); }

void MemoryPort::ReadBlockDirect(uint8_t* block, uint16_t count, uint16_t& received,
                                 const CharSet& delimiters) {
  LastStatus = 0;
  if (count == 0 && delimiters.Empty()) {
    ReportError(Reported(ecode::kProgrammingError));
    received = 0;
    return;
  }
  const CharSet set = PrepareDelimiters(delimiters, Options());
  // Without kPartialReads an incomplete block is refused here, before any byte leaves the queue.
  // The mutex is not held yet at this call.
  if (!(Options() & port_option::kPartialReads) && !StringComplete(count, set)) {
    ReportError(Reported(ecode::kNoChars));
    return;
  }
  std::unique_lock lock(mutex_);
  uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(input_.size(), count));
  lock.unlock();
  if (n == 0) {
    ReportError(Reported(ecode::kNoChars));
    received = 0;
    return;
  }
  // The n found earlier still holds because feeding only lengthens the queue; input must therefore
  // be taken from one thread at a time.
  lock.lock();
  bool on_delimiter = false;
  if (!set.Empty()) {
    for (uint16_t i = 0; i < n; ++i) {
      if (set.Contains(input_[i])) {
        // The delimiter is counted into n so that it leaves the queue with its data. With "AB",
        // CR, "CD" waiting, a count of 5 and CR in the set, n becomes 3, received is 2 without
        // kKeepDelimiter or 3 with it, and "CD" stays queued.
        n = static_cast<uint16_t>(i + 1);
        on_delimiter = true;
        break;
      }
    }
  }
  std::copy(input_.begin(), input_.begin() + n, block);
  input_.erase(input_.begin(), input_.begin() + n);
  lock.unlock();
  // Ending at a delimiter is a complete read, so only a block cut short by lack of input is
  // reported.
  if (n < count && !on_delimiter) ReportError(Reported(ecode::kBlockShort));
  received = static_cast<uint16_t>(n - ((on_delimiter && !(Options() & port_option::kKeepDelimiter)) ? 1 : 0));
}

void MemoryPort::WriteBlockDirect(const uint8_t* block, uint16_t count, uint16_t& written) {
  LastStatus = 0;
  written = 0;
  if (count == 0) {
    ReportError(Reported(ecode::kProgrammingError));
    return;
  }
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    if (hold_output_) {
      const std::size_t room = Record->OutSize - held_.size();
      // Without kPartialWrites a block goes in whole or not at all. With 2040 of 2048 bytes held,
      // a block of 20 is then refused with kBufferFull; with the option, 8 bytes are taken,
      // written is 8 and no error is reported.
      full = room < count && !(Options() & port_option::kPartialWrites);
      if (!full) {
        const std::size_t n = std::min<std::size_t>(count, room);
        held_.append(reinterpret_cast<const char*>(block), n);
        written = static_cast<uint16_t>(n);
        return;
      }
    }
  }
  if (full) {
    ReportError(Reported(ecode::kBufferFull));
    return;
  }
  PassOn(block, count);
  written = count;
}

void MemoryPort::ClearInput() {
  std::lock_guard lock(mutex_);
  input_.clear();
}

void MemoryPort::EnableHardwareFlow(uint16_t full_mark, uint16_t resume_mark, uint8_t options) {
  LastStatus = 0;
  if (options == 0) {
    ReportError(Reported(ecode::kProgrammingError));
    return;
  }
  // Both marks must be at least 10, the full mark at most InSize and the resume mark no higher
  // than the full mark. A refused call leaves the earlier flow settings in force.
  if (full_mark < 10 || full_mark > Record->InSize || resume_mark < 10 || resume_mark > full_mark) {
    ReportError(Reported(ecode::kOutOfRange));
    return;
  }
  Record->FullMark = full_mark;
  Record->ResumeMark = resume_mark;
  Record->RxFlowMask = options & 0x03;
  // 0x20 and 0x10 are the places of DSR and CTS in the modem status register, so the mask can be
  // compared with ModemStatus directly.
  Record->TxWatchMask = static_cast<uint8_t>(((options & hw_flow::kTxFlowByDsr) ? 0x20 : 0) |
                                             ((options & hw_flow::kTxFlowByCts) ? 0x10 : 0));
}

void MemoryPort::DisableHardwareFlow() {
  Record->RxFlowMask = 0;
  Record->TxWatchMask = 0;
}

// Reports off or flowing, never a stopped state: the marks and masks are stored but do not hold
// back any bytes here.
uint8_t MemoryPort::HardwareFlowStatus() {
  if (Record->RxFlowMask == 0 && Record->TxWatchMask == 0) return flow_status::kOff;
  return flow_status::kFlowing;
}

// Returns the status as it was before masking and, in the same atomic step, clears the bits
// missing from keep_mask, so a change set in between cannot be lost.
uint8_t MemoryPort::ModemStatusBits(uint8_t keep_mask) {
  return Record->ModemStatus.fetch_and(keep_mask);
}

// Clears the four error bits (overrun, parity, framing, break) after reading them, as reading the
// real register does: a status of 0x63 is returned once and leaves 0x61.
uint8_t MemoryPort::LineStatusBits() { return Record->LineStatus.fetch_and(static_cast<uint8_t>(~0x1E)); }

}  // namespace talvern::testing
