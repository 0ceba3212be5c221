// The packet layer of the Kermit engine: building, sending and reading
// single packets, the Send-Init exchange and the encoding of file data.
#include "transfer/kermit/kermit_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace talvern {

using namespace kermit;

namespace {

constexpr int kGarbageLimit = 1024;
constexpr ErrorCode kGotGarbage = 9929;

bool IsPaddedType(uint8_t type) {
  return type == 'F' || type == 'D' || type == 'Z' || type == 'B' || type == 'E';
}

}  // namespace

KermitEngine::KermitEngine(CommPort& port) : KermitEngine(port, DefaultKermitParams, DefaultOptions) {}

KermitEngine::KermitEngine(CommPort& port, const KermitParams& params, uint16_t options)
    : TransferProtocol(port, options) {
  ProtocolType = Protocol::Kermit;
  BatchCapable = true;
  CheckType = Check::Checksum;
  LocalParams = params;
  // A record that cannot work gets the defaults of the fields at fault.
  if (LocalParams.Maxl > kMaxLen || LocalParams.Maxl < 20) LocalParams.Maxl = kMaxLen;
  if (LocalParams.Time == 0) LocalParams.Time = DefaultKermitParams.Time;
  BlockLen = LocalParams.Maxl;
  BlockOverhead = 20;
  TurnaroundMs = 1000;
  FilePos = 0;
  FileIsOpen = false;
  CharWait = TimeoutTicks();
  // Until the exchange our own limit stands in, so an E packet sent early still has a length to be
  // cut to.
  agreed_.max_len = LocalParams.Maxl;
}

// --- Sending ---------------------------------------------------------------

bool KermitEngine::WriteOut(const uint8_t* p, std::size_t n) {
  uint16_t written = 0;
  if (cancelling_) {
    // The cancel goes out even while the user's abort ends every wait.
    Port->WriteBlockDirect(p, static_cast<uint16_t>(n), written);
    LastStatus = 0;
    return true;
  }
  LastStatus = 0;
  // Waits for room for the whole packet first; a user abort returns false with its status kept,
  // any other failure is reported as kBufferFull.
  if (!WaitForRoom(static_cast<uint16_t>(n), OutputWait)) {
    if (BaseCode(LastStatus) == ecode::kUserAbort) return false;
    ReportError(ecode::kBufferFull);
    return false;
  }
  Port->WriteBlockDirect(p, static_cast<uint16_t>(n), written);
  if (written < n) {
    ReportError(ecode::kBufferFull);
    return false;
  }
  LastStatus = 0;
  return true;
}

// Lays out padding, mark, LEN, SEQ, type, data, check and EOL in tx_, and leaves them there so
// that Resend can repeat the packet unchanged. The longest case, 32 pads and a LEN of kMaxLen,
// takes kMaxLen + 35 bytes of the kMaxLen + 40 in tx_, so callers must cap n to match.
bool KermitEngine::EmitPacketAs(uint8_t type, uint8_t seq, const uint8_t* data, std::size_t n, uint8_t chkt) {
  std::size_t k = 0;
  if (IsPaddedType(type)) {
    for (uint8_t i = 0; i < LocalParams.Npad && i < 32; ++i) tx_[k++] = LocalParams.Padc;
  }
  tx_[k++] = kMark;
  const std::size_t first = k;
  // LEN counts what follows it through the check: an empty packet with a type 1 check has 0 + 2 +
  // 1 = 3.
  tx_[k++] = ToChar(static_cast<uint8_t>(n + 2 + CheckLength(chkt)));
  tx_[k++] = ToChar(seq);
  tx_[k++] = type;
  if (n > 0) std::memcpy(&tx_[k], data, n);
  k += n;
  // The check runs from LEN through the data, leaving out the padding and the mark.
  k += MakeCheck(chkt, &tx_[first], k - first, &tx_[k]);
  tx_[k++] = LocalParams.Eol;
  tx_length_ = k;
  LastTxSequence = seq;
  return Resend();
}

bool KermitEngine::EmitPacket(uint8_t type, const uint8_t* data, std::size_t n) {
  return EmitPacketAs(type, Expected(), data, n, CheckInForce());
}

bool KermitEngine::Resend() {
  // While cancelling, a pending user abort must not hold back the very packet that announces it.
  if (!cancelling_ && UserAbortRequested()) return false;
  return WriteOut(tx_.data(), tx_length_);
}

void KermitEngine::EmitSendInit() {
  uint8_t data[16];
  const std::size_t n = BuildInitData(LocalParams, LocalParams.Chkt, false, data);
  // The exchange itself always uses type 1.
  EmitPacketAs('S', Expected(), data, n, '1');
}

void KermitEngine::EmitInitReply() {
  uint8_t data[16];
  const std::size_t n = BuildInitData(LocalParams, agreed_.chkt, true, data);
  EmitPacketAs('Y', Expected(), data, n, '1');
  std::memcpy(last_ack_.data(), tx_.data(), tx_length_);
  last_ack_length_ = tx_length_;
  last_ack_seq_ = Expected();
  // From here CheckInForce gives the agreed type, for the packets after this reply; the reply
  // itself was built with type 1.
  CheckAgreed = true;
  RetryPending = false;
}

void KermitEngine::EmitAck(uint8_t seq) {
  // last_ack_seq_ starts at 0xFF, which no SEQ of 0 to 63 matches, so the first answer is built
  // new.
  if (seq == last_ack_seq_ && last_ack_length_ > 0) {
    // The same answer again: for a repeated S that is the Init reply.
    std::memcpy(tx_.data(), last_ack_.data(), last_ack_length_);
    tx_length_ = last_ack_length_;
    Resend();
  } else {
    EmitPacketAs('Y', seq, nullptr, 0, CheckInForce());
    std::memcpy(last_ack_.data(), tx_.data(), tx_length_);
    last_ack_length_ = tx_length_;
    last_ack_seq_ = seq;
  }
  RetryPending = false;
}

void KermitEngine::EmitNak(uint8_t seq) { EmitPacketAs('N', seq, nullptr, 0, CheckInForce()); }

void KermitEngine::EmitError(const char* text) {
  if (error_sent_) return;
  error_sent_ = true;
  const bool was_cancelling = cancelling_;
  // Lets the packet pass Resend and WriteOut despite a user abort; the flag and the status, which
  // the write clears, are put back below.
  cancelling_ = true;
  const ErrorCode saved = LastStatus;
  uint8_t data[kMaxLen];
  std::size_t used = 0;
  // LEN also covers SEQ, type and check, so a max_len of 94 with a type 3 check leaves 89
  // characters for encoded text; what does not fit is dropped.
  const std::size_t room = agreed_.max_len - 2 - CheckLength(CheckInForce());
  const std::size_t n = EncodeText(agreed_.tx, reinterpret_cast<const uint8_t*>(text), std::strlen(text), data,
                                   room, used);
  // The SEQ the peer is waiting on: a peer ignores an E out of turn.
  EmitPacketAs('E', Expected(), data, n, CheckInForce());
  Port->WaitOutputSent(2 * kTicksPerSecond);
  cancelling_ = was_cancelling;
  LastStatus = saved;
}

bool KermitEngine::EmitFileHeader() {
  // Only the name part travels, upper case as Kermit names go.
  const auto slash = PathName.find_last_of('/');
  std::string name = slash == std::string::npos ? PathName : PathName.substr(slash + 1);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  uint8_t data[kMaxLen];
  std::size_t used = 0;
  const std::size_t room = agreed_.max_len - 2 - CheckLength(CheckInForce());
  const std::size_t n = EncodeText(agreed_.tx, reinterpret_cast<const uint8_t*>(name.data()), name.size(), data,
                                   room, used);
  return EmitPacket('F', data, n);
}

void KermitEngine::SendCancel() {
  if (cancelling_) return;
  cancelling_ = true;
  // An E, never a Z: a receiver would answer a discarding Z and wait on
  // for a file that does not come.
  EmitError("Canceled");
  cancelling_ = false;
}

void KermitEngine::AbortTransfer() {
  const ErrorCode saved = LastStatus;
  SendCancel();
  ReportError(ecode::kCancelRequested);
  ReportProgress(false, false);
  // An earlier failure outranks the cancel: its code is put back, unless it was 0 or the user
  // abort itself.
  if (BaseCode(saved) != ecode::kUserAbort && saved != 0) LastStatus = saved;
}

void KermitEngine::UpdateBlockCheck(uint8_t c) {
  CheckValue = CheckInForce() == '3' ? UpdateCrcKermit(c, static_cast<uint16_t>(CheckValue))
                                     : UpdateSum(c, static_cast<uint16_t>(CheckValue));
}

void KermitEngine::SendBlockCheck() {
  uint8_t check[3];
  const std::size_t n = CheckCharacters(CheckInForce(), static_cast<uint16_t>(CheckValue), check);
  WriteOut(check, n);
}

bool KermitEngine::BlockCheckOk() {
  uint8_t check[3];
  const std::size_t n = CheckCharacters(CheckInForce(), static_cast<uint16_t>(CheckValue), check);
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t c = 0;
    Port->ReadCharWait(c, CharWait);
    if (LastStatus != 0 || c != check[i]) return false;
  }
  return true;
}

// --- Reading ---------------------------------------------------------------

bool KermitEngine::ReadChar(uint8_t& c, uint16_t wait, PacketRead& result) {
  Port->ReadCharWait(c, wait);
  if (LastStatus == 0) return true;
  if (BaseCode(LastStatus) == ecode::kUserAbort) {
    AbortTransfer();
    result = PacketRead::Aborted;
  } else {
    result = PacketRead::TimedOut;
  }
  return false;
}

// Reads one packet in stages: skip to a mark, read LEN, SEQ and type, then LEN - 2 more
// characters, verify the check, decode the data into PacketBuffer and take the terminator. Any
// result but Good leaves RxPacketType at 0. The caller's wait applies to each character up to the
// mark, CharWait to those after it.
PacketRead KermitEngine::AwaitPacket(uint16_t wait) {
  RxPacketType = 0;
  DecodedLength = 0;
  if (UserAbortRequested()) return PacketRead::Aborted;
  PacketRead result = PacketRead::Good;
  uint8_t c = 0;
  // The mark may already have been read in place of the last packet's terminator.
  if (!mark_pending_) {
    int garbage = 0;
    for (;;) {
      if (!ReadChar(c, wait, result)) return result;
      if (c == kMark) break;
      if (++garbage > kGarbageLimit) {
        ReportError(kGotGarbage);
        return PacketRead::Damaged;
      }
    }
  }
  mark_pending_ = false;
  uint8_t header[3];
  std::size_t len = 0;
  // A mark inside a packet starts the packet over: what came before it
  // was the tail of something lost.
  for (bool whole = false; !whole;) {
    std::size_t got = 0;
    while (got < 3) {
      if (!ReadChar(c, CharWait, result)) return result;
      if (c == kMark) {
        got = 0;
        continue;
      }
      header[got++] = c;
      if (got == 1) {
        len = UnChar(c);
        // LEN has to cover at least SEQ, type and one check character; the upper limit keeps the
        // data and check within raw_.
        if (c < 32 || len < 3 || len > kMaxReceivedLen) {
          ReportError(Reported(ecode::kBadCheck));
          return PacketRead::Damaged;
        }
      }
    }
    whole = true;
    for (std::size_t k = 0; k < len - 2; ++k) {
      if (!ReadChar(c, CharWait, result)) return result;
      if (c == kMark) {
        whole = false;
        break;
      }
      raw_[k] = c;
    }
  }
  // An S has type 1 checks always, also one repeated after the exchange.
  const uint8_t chkt = header[2] == 'S' ? '1' : CheckInForce();
  const uint8_t check_len = CheckLength(chkt);
  // A type 3 check needs LEN 5 or more; without this test the subtraction below would wrap for LEN
  // 3 or 4.
  if (len < 2u + check_len) {
    ReportError(Reported(ecode::kBadCheck));
    return PacketRead::Damaged;
  }
  PacketDataLength = static_cast<uint16_t>(len - 2 - check_len);
  RxSequence = UnChar(header[1]);
  RxPacketType = header[2];
  // The check covers LEN, SEQ, type and data in one run, but they arrived in two buffers, so they
  // are joined here.
  uint8_t checked[kMaxReceivedLen + 1];
  std::memcpy(checked, header, 3);
  std::memcpy(checked + 3, raw_.data(), PacketDataLength);
  uint8_t expect[3];
  MakeCheck(chkt, checked, 3 + PacketDataLength, expect);
  const bool check_ok = RxSequence <= 63 && std::memcmp(expect, raw_.data() + PacketDataLength, check_len) == 0;
  if (!check_ok) {
    RxPacketType = 0;
    ReportError(Reported(ecode::kBadCheck));
    return PacketRead::Damaged;
  }
  // S and Y carry parameters, not encoded data.
  if (RxPacketType == 'S' || RxPacketType == 'Y') {
    std::memcpy(PacketBuffer.data(), raw_.data(), PacketDataLength);
    DecodedLength = PacketDataLength;
  } else {
    std::size_t decoded = 0;
    if (!DecodeField(agreed_.rx, raw_.data(), PacketDataLength, PacketBuffer.data(), PacketBuffer.size(), decoded)) {
      RxPacketType = 0;
      ReportError(ecode::kModemError);
      return PacketRead::Damaged;
    }
    DecodedLength = static_cast<uint16_t>(decoded);
  }
  // The remote's terminator; a mark instead begins the next packet.
  if (!ReadChar(c, CharWait, result)) {
    RxPacketType = 0;
    return result;
  }
  if (c == kMark) mark_pending_ = true;
  LastStatus = 0;
  return PacketRead::Good;
}

// Has to run before the next AwaitPacket, which reuses PacketBuffer. CharWait comes from our own
// Time, not from the remote's.
void KermitEngine::AdoptRemoteParams(bool answering) {
  RemoteParams = RemoteRecord(PacketBuffer.data(), DecodedLength);
  agreed_ = Agree(LocalParams, PacketBuffer.data(), DecodedLength, answering);
  RepeatAgreed = agreed_.tx.rept != 0;
  EightBitPrefixing = agreed_.tx.qbin != 0;
  BlockLen = agreed_.max_len;
  CharWait = TimeoutTicks();
}

// --- File data -------------------------------------------------------------

void KermitEngine::FillDataPacket() {
  // Encodes from ReadAhead until the packet is full or the file ends. Status 0 means data_out_
  // holds a packet, kEndOfFile that nothing was left; DataDone can be set along with the last
  // packet, so that the next call ends at once.
  LastStatus = 0;
  if (DataDone || (FileEof && ReadAheadIndex >= ReadAheadCount)) {
    DataDone = true;
    LastStatus = ecode::kEndOfFile;
    return;
  }
  const std::size_t room = agreed_.max_len - 2 - CheckLength(CheckInForce());
  std::size_t out = 0;
  int64_t consumed = 0;
  uint8_t unit[kMaxUnit];
  while (out < room) {
    if (ReadAheadIndex >= ReadAheadCount) {
      if (FileEof) {
        DataDone = true;
        break;
      }
      // Moves past the used block while ReadAheadCount still holds its size.
      FilePos += ReadAheadCount;
      uint16_t count = static_cast<uint16_t>(ReadAhead.size());
      FileEof = ReadSendBlock(ReadAhead.data(), count);
      if (LastStatus != 0) return;  // a read error: the caller fails the file
      ReadAheadCount = count;
      ReadAheadIndex = 0;
      if (count == 0) {
        FileEof = true;
        DataDone = true;
        break;
      }
    }
    const uint8_t b = ReadAhead[ReadAheadIndex];
    uint16_t run = 1;
    if (RepeatAgreed) {
      while (ReadAheadIndex + run < ReadAheadCount && ReadAhead[ReadAheadIndex + run] == b && run < kMaxRun) ++run;
      // A run up to the threshold is sent as single characters, the next of them on the next pass.
      // Runs also end at the edge of ReadAhead.
      if (run <= kRepeatThreshold) run = 1;
    }
    const std::size_t n = EncodeUnit(agreed_.tx, b, static_cast<uint8_t>(run), unit);
    // The index has not moved yet, so a unit that does not fit opens the next packet whole.
    if (out + n > room) break;
    std::memcpy(&data_out_[out], unit, n);
    out += n;
    ReadAheadIndex = static_cast<uint16_t>(ReadAheadIndex + run);
    consumed += run;
  }
  // Reached when the read brought no bytes at all: an empty file, or one whose last byte closed
  // the previous packet.
  if (out == 0) {
    DataDone = true;
    LastStatus = ecode::kEndOfFile;
    return;
  }
  data_out_length_ = out;
  // Progress counts file bytes as they are encoded, not characters on the line or
  // acknowledgements, so Resend does not count them twice.
  BytesSoFar += consumed;
  BytesToGo = std::max<int64_t>(0, BytesToGo - consumed);
  ElapsedTicks = TicksSince(TransferTimer);
}

bool KermitEngine::CountRetry() {
  // True tells the caller to give up. With StartRetries at 5 and RetryCount from 0, five calls
  // return false and the sixth true; a cancel or user abort gives up at once, uncounted.
  if (BaseCode(LastStatus) == ecode::kCancelRequested || BaseCode(LastStatus) == ecode::kUserAbort) return true;
  ++RetryCount;
  if (RetryCount > StartRetries) return true;
  CountError();
  return false;
}

void KermitEngine::ShowTextPacket() {
  // Standard error: standard output may be the line itself.
  std::fwrite(PacketBuffer.data(), 1, DecodedLength, stderr);
  std::fflush(stderr);
}

}  // namespace talvern
