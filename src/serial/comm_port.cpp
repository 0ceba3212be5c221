#include "serial/comm_port.h"

#include "platform/support/bios_ticks.h"

namespace talvern {

// The bits are 0x01 + 0x02 + 0x04 + 0x10 + 0x20 + 0x40: partial reads and writes, delimiters kept,
// and the three open and close options. Delimiters therefore match in their exact case by default.
// Options() also falls back on this value while there is no record.
PortOptions DefaultPortOptions = 0x0077;

void DoNothingErrorHandler(CommPort&, ErrorCode&) {}
bool NeverAbort() { return false; }

void ReportErrorOnRecord(PortRecord* record, ErrorCode code) {
  // Set before the handler runs, so the handler can read it, and set even when there is no record.
  // During a transfer it is reduced to its base code, but only after the handler has received the
  // full one.
  LastStatus = code;
  if (record == nullptr) return;
  if (record->Handler != DoNothingErrorHandler && record->Handler != nullptr && record->ErrorOwner) {
    // The handler gets a copy: whatever it leaves there is discarded.
    ErrorCode copy = code;
    record->Handler(*record->ErrorOwner, copy);
  }
  if (record->TransferActive) LastStatus = BaseCode(LastStatus);
}

// 'A' (65) adds 'a' (97), and 'a' adds 'A'. The ranges are wider than the alphabet, so '[' (91)
// and '{' (123) also stand for each other.
CharSet FoldDelimiterCase(const CharSet& set) {
  CharSet folded = set;
  for (int v = 64; v <= 96; ++v) {
    if (folded.Contains(static_cast<uint8_t>(v))) folded.Add(static_cast<uint8_t>(v + 32));
  }
  for (int v = 96; v <= 128; ++v) {
    if (folded.Contains(static_cast<uint8_t>(v))) folded.Add(static_cast<uint8_t>(v - 32));
  }
  return folded;
}

CharSet PrepareDelimiters(const CharSet& set, PortOptions options) {
  if (!set.Empty() && (options & port_option::kAnyCaseDelimiters)) return FoldDelimiterCase(set);
  return set;
}

std::string_view ParityName(uint8_t p) {
  static constexpr std::string_view kNames[] = {"None", "Odd", "Even", "Mark", "Space"};
  return p < 5 ? kNames[p] : std::string_view();
}

CommPort::CommPort() { LastStatus = 0; }

CommPort::~CommPort() = default;

void CommPort::ReportError(ErrorCode code) { ReportErrorOnRecord(Record, code); }

void CommPort::HoldBreak(bool on) {
  if (on) SendBreakSignal();
}

bool CommPort::ReturnInput(const uint8_t*, uint16_t) { return false; }

bool CommPort::FarEndSucceeded() { return false; }
bool CommPort::FarEndEnded() { return false; }
std::optional<bool> CommPort::FarInputFlushed() { return std::nullopt; }

bool CommPort::AbortRequested() { return Record && Record->Abort ? Record->Abort() : false; }

bool CommPort::WaitAbortRequested() { return Record && Record->Abort ? Record->Abort() : false; }

// ConfigureLine sets all four values at once, so the present ones are read first and handed back
// with only the speed replaced.
void CommPort::ChangeBaud(int32_t baud) {
  int32_t b;
  uint8_t p, d, s;
  QueryLine(b, p, d, s, false);
  ConfigureLine(baud, p, d, s);
}

void CommPort::ChangeParity(uint8_t new_parity) {
  int32_t b;
  uint8_t p, d, s;
  QueryLine(b, p, d, s, false);
  // Passes 0 as the speed instead of the one just read, as do the next two methods, so a port's
  // ConfigureLine has to expect 0 there.
  ConfigureLine(0, new_parity, d, s);
}

void CommPort::ChangeDataBits(uint8_t data_bits) {
  int32_t b;
  uint8_t p, d, s;
  QueryLine(b, p, d, s, false);
  ConfigureLine(0, p, data_bits, s);
}

void CommPort::ChangeStopBits(uint8_t stop_bits) {
  int32_t b;
  uint8_t p, d, s;
  QueryLine(b, p, d, s, false);
  ConfigureLine(0, p, d, stop_bits);
}

namespace {

// Position (1-based) of the first of `count` buffered characters in the
// (folded) set, or 0; LastStatus is left as it was.
uint16_t FirstDelimiter(CommPort& port, const CharSet& set, uint16_t count) {
  // PeekAhead reports through LastStatus as well, so the caller's value is put aside during the
  // search and restored afterwards.
  const ErrorCode saved = LastStatus;
  uint16_t found = 0;
  for (uint16_t i = 1; i <= count && found == 0; ++i) {
    uint8_t c;
    port.PeekAhead(c, i);
    if (LastStatus == 0 && set.Contains(c)) found = i;
  }
  LastStatus = saved;
  return found;
}

}  // namespace

bool CommPort::StringComplete(uint16_t length, const CharSet& delimiters) {
  if (Record && !Record->Buffered) {
    ReportError(Reported(ecode::kNotBuffered));
    return false;
  }
  const uint16_t count = InputCount();
  // Length 0 means no length limit, leaving only the delimiters to decide. With length 10 and four
  // characters buffered, the answer is still true if one of the four is a delimiter.
  if (length > 0 && count >= length) return true;
  if (delimiters.Empty()) return false;
  const CharSet set = PrepareDelimiters(delimiters, Options());
  return FirstDelimiter(*this, set, count) != 0;
}

uint16_t CommPort::DelimiterPosition(const CharSet& delimiters) {
  if (Record && !Record->Buffered) {
    ReportError(Reported(ecode::kNotBuffered));
    return 0;
  }
  const uint16_t count = InputCount();
  const CharSet set = PrepareDelimiters(delimiters, Options());
  const uint16_t found = FirstDelimiter(*this, set, count);
  // Without a delimiter this is the number of buffered characters: five characters and no match
  // give 5, and an empty buffer gives 0.
  return found ? found : count;
}

// The string and block operations built from the primitives one character
// at a time; every port shares them.
void CommPort::ReadString(String255& s, uint8_t max_len, const CharSet& delimiters) {
  LastStatus = 0;
  s.clear();
  // With neither a length nor a delimiter nothing would mark the end of the string.
  if (max_len == 0 && delimiters.Empty()) {
    ReportError(Reported(ecode::kProgrammingError));
    return;
  }
  const PortOptions options = Options();
  const CharSet set = PrepareDelimiters(delimiters, options);
  // Without partial reads the whole string must be buffered before the first character is taken,
  // so a failed call leaves the input as it was.
  if (!(options & port_option::kPartialReads) && !StringComplete(max_len, set)) {
    ReportError(Reported(ecode::kNoChars));
    return;
  }
  bool on_delimiter = false;
  for (std::size_t i = 1;; ++i) {
    if (!HasInput()) {
      ReportError(Reported(ecode::kStringShort));
      return;
    }
    uint8_t c;
    ReadChar(c);
    if (LastStatus != 0) return;
    s.push_back(static_cast<char>(c));
    on_delimiter = set.Contains(c);
    if (on_delimiter || (max_len != 0 && i >= max_len)) break;
    // Tested after the normal ends, so a max_len of 255 or a delimiter in the last place still
    // succeeds. Only a read without a length limit gets here, when the String255 is full.
    if (i == 255) {
      ReportError(Reported(ecode::kStringTooLong));
      return;
    }
  }
  if (on_delimiter && !(options & port_option::kKeepDelimiter)) s.pop_back();
}

void CommPort::ReadBlock(uint8_t* block, uint16_t count, uint16_t& received, const CharSet& delimiters) {
  LastStatus = 0;
  if (count == 0 && delimiters.Empty()) {
    ReportError(Reported(ecode::kProgrammingError));
    return;
  }
  const PortOptions options = Options();
  const CharSet set = PrepareDelimiters(delimiters, options);
  if (!(options & port_option::kPartialReads) && !StringComplete(count, set)) {
    ReportError(Reported(ecode::kNoChars));
    return;
  }
  uint16_t n = 0;
  bool on_delimiter = false;
  for (;;) {
    if (!HasInput()) {
      ReportError(Reported(n == 0 ? ecode::kNoChars : ecode::kBlockShort));
      received = n;
      return;
    }
    uint8_t c;
    ReadChar(c);
    if (LastStatus != 0) {
      received = n;
      return;
    }
    block[n++] = c;
    on_delimiter = set.Contains(c);
    // The last test ends a read without a length limit before the 16-bit n could wrap to 0 and
    // overwrite the start of the block.
    if (on_delimiter || (count != 0 && n >= count) || n == 0xFFFF) break;
  }
  // A dropped delimiter is left out of the count but stays in the block: "OK" and a carriage
  // return give n = 3 and received = 2, with the return still in block[2].
  received = static_cast<uint16_t>(n - ((on_delimiter && !(options & port_option::kKeepDelimiter)) ? 1 : 0));
}

void CommPort::WriteString(std::string_view s) {
  LastStatus = 0;
  // Without partial writes it is all or nothing: the room is checked first and no character goes
  // out if the string does not fit.
  if (!(Options() & port_option::kPartialWrites) && OutputRoom() < s.size()) {
    ReportError(Reported(ecode::kBufferFull));
    return;
  }
  for (char c : s) {
    WriteChar(static_cast<uint8_t>(c));
    if (LastStatus != 0) return;
  }
}

void CommPort::WriteBlock(const uint8_t* block, uint16_t count, uint16_t& written) {
  LastStatus = 0;
  written = 0;
  if (count == 0) {
    ReportError(Reported(ecode::kProgrammingError));
    return;
  }
  if (!(Options() & port_option::kPartialWrites) && OutputRoom() < count) {
    ReportError(Reported(ecode::kBufferFull));
    return;
  }
  for (uint16_t i = 0; i < count; ++i) {
    WriteChar(block[i]);
    if (LastStatus != 0) return;
    // Raised only after a character was accepted, so a failure on the fourth one leaves written at
    // 3.
    written = static_cast<uint16_t>(i + 1);
  }
}

void CommPort::WaitOutputSent(uint16_t timeout) {
  LastStatus = 0;
  TickTimer timer;
  StartTimer(timer, timeout);
  while (LastStatus == 0 && OutputCount() != 0 && !WaitEnded(timer)) {
  }
  const ErrorCode base = BaseCode(LastStatus);
  // WaitEnded only sets LastStatus. The error handler is called here, once, after the loop has
  // finished.
  if (base == ecode::kTimeout || base == ecode::kUserAbort) ReportError(Reported(base));
}

// One turn of a wait loop. It does not call ReportError itself, so the loops that use it have to
// report the time-out or abort afterwards.
bool CommPort::WaitEnded(const TickTimer& timer) {
  if (TimerDone(timer)) {
    LastStatus = ecode::kTimeout;
    return true;
  }
  if (WaitAbortRequested()) {
    LastStatus = ecode::kUserAbort;
    return true;
  }
  platform::ReleaseTimeSlice();
  return false;
}

void CommPort::ReadCharWait(uint8_t& c, uint16_t timeout) {
  LastStatus = 0;
  if (HasInput()) {
    ReadChar(c);
    return;
  }
  TickTimer timer;
  StartTimer(timer, timeout);
  while (!HasInput() && !WaitEnded(timer)) {
  }
  // The interrupt service may have taken a character in while the wait was
  // ending: a far end's last reply arrives just before its line drops.
  if ((LastStatus == ecode::kTimeout || LastStatus == ecode::kUserAbort) && !HasInput()) {
    ReportError(Reported(LastStatus));
    return;
  }
  LastStatus = 0;
  ReadChar(c);
}

void CommPort::PeekAheadWait(uint8_t& c, uint16_t position, uint16_t timeout) {
  LastStatus = 0;
  if (InputCount() > position) {
    PeekAhead(c, position);
    return;
  }
  TickTimer timer;
  StartTimer(timer, timeout);
  while (InputCount() < position && !WaitEnded(timer)) {
  }
  // The count is tested again because the loop also ends on a time-out or an abort, when there may
  // be nothing at that position and c is left alone.
  if (InputCount() >= position) PeekAhead(c, position);
  const ErrorCode base = BaseCode(LastStatus);
  if (base == ecode::kTimeout || base == ecode::kUserAbort) ReportError(Reported(base));
}

void CommPort::ReadStringWait(String255& s, uint8_t max_len, const CharSet& delimiters, uint16_t timeout) {
  LastStatus = 0;
  s.clear();
  TickTimer timer;
  StartTimer(timer, timeout);
  const CharSet set = PrepareDelimiters(delimiters, Options());
  while (!StringComplete(max_len, set) && !WaitEnded(timer)) {
  }
  // Kept because ReadString clears LastStatus. Without partial reads the wait's error is reported
  // and s stays empty.
  const ErrorCode remembered = LastStatus;
  if (remembered != 0 && !(Options() & port_option::kPartialReads)) {
    ReportError(Reported(BaseCode(remembered)));
    return;
  }
  ReadString(s, max_len, set);
  // With partial reads, three of ten characters arriving in time end up in s, and the short-string
  // error from ReadString gives way to the time-out or abort that caused it.
  if (remembered != 0 && (LastStatus == 0 || BaseCode(LastStatus) == ecode::kStringShort)) {
    ReportError(Reported(BaseCode(remembered)));
  }
}

// Both lines are set together, so the other one is read back from the modem control bits and
// passed on unchanged; ChangeRts mirrors this.
void CommPort::ChangeDtr(bool on) { SetControlLines(on, (ModemControlBits() & modem_control::kRts) != 0); }

void CommPort::ChangeRts(bool on) { SetControlLines((ModemControlBits() & modem_control::kDtr) != 0, on); }

bool CommPort::CarrierPresent() { return (ModemStatusBits(0xFF) & modem_status::kDcd) != 0; }

void CommPort::InstallErrorHandler(ErrorHandler handler) {
  if (!Record) return;
  // Null restores the do-nothing handler, which ReportErrorOnRecord recognises and skips. The
  // handler lives in the record, so installing one has no effect before the port is open.
  Record->Handler = handler ? handler : DoNothingErrorHandler;
  Record->ErrorOwner = this;
}

void CommPort::InstallAbortFunction(AbortFunction function) {
  if (!Record) return;
  Record->Abort = function ? function : NeverAbort;
}

bool CommPort::TransferActive() const { return Record && Record->TransferActive; }

void CommPort::SetTransferActive(bool active) {
  // While this is set, ReportErrorOnRecord leaves only the base code in LastStatus.
  if (Record) Record->TransferActive = active;
}

}  // namespace talvern
