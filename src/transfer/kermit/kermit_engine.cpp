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
// The read-ahead of file data: a few long packets' worth.
constexpr std::size_t kReadAheadSize = 8192;
// A packet goes to the port in pieces that fit even a small output buffer.
constexpr std::size_t kWritePiece = 1024;
// Padding, mark, the extended header, the check and EOL around a data field.
constexpr std::size_t kFrameRoom = 32 + 16;

bool IsPaddedType(uint8_t type) {
  return type == 'F' || type == 'D' || type == 'Z' || type == 'B' || type == 'E' || type == 'A';
}

uint8_t WithParity(uint8_t parity, uint8_t c) {
  c &= 0x7F;
  const bool odd_ones = __builtin_parity(c) != 0;
  switch (parity) {
    case parity::kEven: return odd_ones ? static_cast<uint8_t>(c | 0x80) : c;
    case parity::kOdd: return odd_ones ? c : static_cast<uint8_t>(c | 0x80);
    case parity::kMark: return static_cast<uint8_t>(c | 0x80);
    default: return c;
  }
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
  if (LocalParams.Windo > kMaxWindow) LocalParams.Windo = kMaxWindow;
  if (LongLength(LocalParams) > kMaxLongLen) {
    LocalParams.Maxlx1 = kMaxLongLen / 95;
    LocalParams.Maxlx2 = kMaxLongLen % 95;
  }
  BlockLen = LocalParams.Maxl;
  BlockOverhead = 20;
  TurnaroundMs = 1000;
  FilePos = 0;
  FileIsOpen = false;
  CharWait = TimeoutTicks();
  agreed_.max_len = LocalParams.Maxl;
  tx_.resize(kMaxLongLen + kFrameRoom);
  last_ack_.reserve(kMaxLongLen + kFrameRoom);
  raw_.resize(kMaxLongLen + 8);
  PacketBuffer.resize(kDecodedCapacity);
  ReadAhead.resize(kReadAheadSize);
  data_out_.resize(kMaxLongLen);
}

// --- Sending ---------------------------------------------------------------

bool KermitEngine::WriteOut(const uint8_t* p, std::size_t n) {
  uint16_t written = 0;
  if (cancelling_) {
    // The cancel goes out even while the user's abort ends every wait.
    for (std::size_t at = 0; at < n; at += kWritePiece) {
      const auto piece = static_cast<uint16_t>(std::min(kWritePiece, n - at));
      if (Port->OutputRoom() < piece) Port->WaitOutputSent(kTicksPerSecond);
      Port->WriteBlockDirect(p + at, piece, written);
    }
    LastStatus = 0;
    return true;
  }
  for (std::size_t at = 0; at < n; at += kWritePiece) {
    const auto piece = static_cast<uint16_t>(std::min(kWritePiece, n - at));
    LastStatus = 0;
    if (!WaitForRoom(piece, OutputWait)) {
      if (BaseCode(LastStatus) == ecode::kUserAbort) return false;
      ReportError(ecode::kBufferFull);
      return false;
    }
    Port->WriteBlockDirect(p + at, piece, written);
    if (written < piece) {
      ReportError(ecode::kBufferFull);
      return false;
    }
  }
  LastStatus = 0;
  return true;
}

bool KermitEngine::EmitPacketAs(uint8_t type, uint8_t seq, const uint8_t* data, std::size_t n, uint8_t chkt) {
  std::size_t k = 0;
  if (IsPaddedType(type)) {
    for (uint8_t i = 0; i < LocalParams.Npad && i < 32; ++i) tx_[k++] = LocalParams.Padc;
  }
  // A normal packet past 94 only where the peer takes long ones.
  if (!agreed_.long_packets) n = std::min<std::size_t>(n, kMaxLen - 2 - CheckLength(chkt));
  k += BuildPacket(type, seq, data, n, chkt, &tx_[k]);
  tx_[k++] = LocalParams.Eol;
  if (line_parity_ != parity::kNone) {
    for (std::size_t i = 0; i < k; ++i) tx_[i] = WithParity(line_parity_, tx_[i]);
  }
  tx_length_ = k;
  tx_type_ = type;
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
  uint8_t data[kMaxInitData];
  const std::size_t n = BuildInitData(LocalParams, LocalParams.Chkt, data, offer_streaming_);
  // The exchange itself always uses type 1.
  EmitPacketAs('S', Expected(), data, n, '1');
}

void KermitEngine::EmitInitReply() {
  uint8_t data[kMaxInitData];
  KermitParams offer = LocalParams;
  // Only what both sides have is offered back.
  if (!agreed_.long_packets) offer.Capas &= static_cast<uint8_t>(~kCapaLongPackets);
  if (agreed_.window <= 1) offer.Capas &= static_cast<uint8_t>(~kCapaWindows);
  if (!agreed_.attributes) offer.Capas &= static_cast<uint8_t>(~kCapaAttributes);
  offer.Windo = agreed_.window;
  const std::size_t n = BuildInitData(offer, agreed_.chkt, data, agreed_.streaming);
  EmitPacketAs('Y', Expected(), data, n, '1');
  last_ack_.assign(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(tx_length_));
  last_ack_seq_ = Expected();
  CheckAgreed = true;
  RetryPending = false;
}

void KermitEngine::EmitAck(uint8_t seq, const char* data) {
  if (data == nullptr && seq == last_ack_seq_ && !last_ack_.empty()) {
    // The same answer again: for a repeated S that is the Init reply.
    std::copy(last_ack_.begin(), last_ack_.end(), tx_.begin());
    tx_length_ = last_ack_.size();
    tx_type_ = 'Y';
    Resend();
  } else {
    const std::size_t n = data != nullptr ? std::strlen(data) : 0;
    EmitPacketAs('Y', seq, reinterpret_cast<const uint8_t*>(data), n, CheckInForce());
    last_ack_.assign(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(tx_length_));
    last_ack_seq_ = seq;
  }
  RetryPending = false;
}

void KermitEngine::EmitNak(uint8_t seq) { EmitPacketAs('N', seq, nullptr, 0, CheckInForce()); }

void KermitEngine::EmitError(const char* text) {
  if (error_sent_) return;
  error_sent_ = true;
  const bool was_cancelling = cancelling_;
  cancelling_ = true;
  const ErrorCode saved = LastStatus;
  uint8_t data[kMaxLen];
  std::size_t used = 0;
  const std::size_t room = std::min<std::size_t>(DataRoom(), kMaxLen - 5);
  const std::size_t n = EncodeText(agreed_.tx, reinterpret_cast<const uint8_t*>(text), std::strlen(text), data,
                                   room, used);
  // The SEQ the peer is waiting on: a peer ignores an E out of turn.
  const uint8_t seq = window_open_ ? static_cast<uint8_t>(window_base_ & 63) : Expected();
  EmitPacketAs('E', seq, data, n, CheckInForce());
  Port->WaitOutputSent(2 * kTicksPerSecond);
  if (!peer_ended_) DropPacketsInFlight();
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
  const std::size_t room = std::min<std::size_t>(DataRoom(), kMaxLen - 5);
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
    PacketRead r = PacketRead::Good;
    if (!GetByte(c, CharWait, r) || c != check[i]) return false;
  }
  return true;
}

// --- Reading ---------------------------------------------------------------

bool KermitEngine::GetByte(uint8_t& c, uint16_t wait, PacketRead& result) {
  if (in_len_ == 0) {
    const uint16_t waiting = Port->InputCount();
    if (waiting > 0) {
      const ErrorCode saved = LastStatus;
      uint16_t received = 0;
      Port->ReadBlockDirect(in_.data(), static_cast<uint16_t>(std::min<std::size_t>(waiting, in_.size())), received,
                            CharSet{});
      in_head_ = 0;
      in_len_ = received;
      LastStatus = saved;
    }
  }
  if (in_len_ > 0) {
    c = in_[in_head_++];
    --in_len_;
    LastStatus = 0;
  } else {
    Port->ReadCharWait(c, wait);
    if (LastStatus != 0) {
      if (BaseCode(LastStatus) == ecode::kUserAbort) {
        AbortTransfer();
        result = PacketRead::Aborted;
      } else {
        result = PacketRead::TimedOut;
      }
      return false;
    }
  }
  if (line_parity_ != parity::kNone) c &= 0x7F;
  return true;
}

uint32_t KermitEngine::InputWaiting() { return static_cast<uint32_t>(in_len_ + Port->InputCount()); }

void KermitEngine::DropPacketsInFlight() {
  // What the peer had sent before our E reached it (a whole window, on a
  // long-packet link) is the ended transfer's; what it says once it has
  // stopped is for the screen. A packet runs from its mark to its CR, which
  // never travels unprefixed inside it.
  bool inside = reading_packet_;
  TickTimer limit;
  StartTimer(limit, 5 * kTicksPerSecond);
  TickTimer quiet;
  StartTimer(quiet, 3);
  while (!TimerDone(limit) && !TimerDone(quiet)) {
    uint8_t c = 0;
    if (in_len_ > 0) {
      c = in_[in_head_];
    } else if (Port->InputCount() > 0) {
      Port->PeekAhead(c, 1);
    } else {
      platform::ReleaseTimeSlice();
      continue;
    }
    if (line_parity_ != parity::kNone) c &= 0x7F;
    if (!inside && c != kMark) break;
    inside = c != '\r';
    if (in_len_ > 0) {
      ++in_head_;
      --in_len_;
    } else {
      Port->ReadChar(c);
    }
    StartTimer(quiet, 3);
  }
  if (in_len_ > 0 && Port->ReturnInput(in_.data() + in_head_, static_cast<uint16_t>(in_len_))) in_len_ = 0;
  LastStatus = 0;
}

void KermitEngine::DropInput() {
  in_len_ = 0;
  Port->ClearInput();
}

PacketRead KermitEngine::AwaitPacket(uint16_t wait) {
  RxPacketType = 0;
  DecodedLength = 0;
  PacketDataLength = 0;
  if (UserAbortRequested()) return PacketRead::Aborted;
  PacketRead result = PacketRead::Good;
  uint8_t c = 0;
  if (!mark_pending_) {
    int garbage = 0;
    for (;;) {
      if (!GetByte(c, wait, result)) return result;
      if (c == kMark) break;
      // The rest of a long packet whose start was lost is no garbage.
      if (++garbage > (agreed_.long_packets ? 2 * kMaxReceivedLongLen : kGarbageLimit)) {
        ReportError(kGotGarbage);
        return PacketRead::Damaged;
      }
    }
  }
  mark_pending_ = false;
  reading_packet_ = true;
  struct PacketEnd {
    bool& reading;
    ~PacketEnd() { reading = false; }
  } packet_end{reading_packet_};
  // In a stream a packet cut short by a stalled line is waited for whole:
  // it cannot be sent again.
  auto next = [&](uint8_t& ch) {
    for (int waits = 1;; ++waits) {
      if (GetByte(ch, CharWait, result)) return true;
      if (result != PacketRead::TimedOut || !streaming_ || waits >= StartRetries) return false;
    }
  };
  // LEN, SEQ, TYPE and, for an extended packet, LENX1, LENX2 and HCHECK.
  uint8_t header[6];
  std::size_t header_len = 3, body = 0;
  auto damaged = [&] {
    ReportError(Reported(ecode::kBadCheck));
    return PacketRead::Damaged;
  };
  // A mark inside a packet starts the packet over: what came before it
  // was the tail of something lost.
  for (bool whole = false; !whole;) {
    std::size_t got = 0;
    header_len = 3;
    while (got < header_len) {
      if (!next(c)) return result;
      if (c == kMark) {
        got = 0;
        header_len = 3;
        continue;
      }
      header[got++] = c;
      if (got == 1 && (c < 32 || (UnChar(c) != 0 && (UnChar(c) < 3 || UnChar(c) > kMaxReceivedLen)))) {
        return damaged();
      }
      if (got == 3 && header[0] == ToChar(0)) header_len = 6;
    }
    if (header_len == 6) {
      if (HeaderCheck(header) != header[5]) return damaged();
      body = static_cast<std::size_t>(UnChar(header[3])) * 95 + UnChar(header[4]);
      if (header[3] < 32 || header[4] < 32 || body > kMaxReceivedLongLen) return damaged();
    } else {
      body = UnChar(header[0]) - 2u;
    }
    whole = true;
    for (std::size_t k = 0; k < body;) {
      // What the read-ahead holds goes in one copy, up to a mark.
      if (in_len_ > 0 && line_parity_ == parity::kNone) {
        const std::size_t take = std::min(in_len_, body - k);
        const uint8_t* from = &in_[in_head_];
        const auto* mark = static_cast<const uint8_t*>(std::memchr(from, kMark, take));
        const std::size_t n = mark != nullptr ? static_cast<std::size_t>(mark - from) : take;
        std::memcpy(&raw_[k], from, n);
        k += n;
        in_head_ += n;
        in_len_ -= n;
        if (mark == nullptr) continue;
        ++in_head_;
        --in_len_;
        whole = false;
        break;
      }
      if (!next(c)) return result;
      if (c == kMark) {
        whole = false;
        break;
      }
      raw_[k++] = c;
    }
  }
  // An S has type 1 checks always, also one repeated after the exchange.
  const uint8_t chkt = header[2] == 'S' ? '1' : CheckInForce();
  auto checks_as = [&](uint8_t type) {
    const uint8_t check_len = CheckLength(type);
    if (body < check_len) return false;
    const std::size_t n = body - check_len;
    uint8_t expect[3];
    CheckCharacters(type, RunCheck(type, raw_.data(), n, RunCheck(type, header, header_len, 0)), expect);
    if (std::memcmp(expect, raw_.data() + n, check_len) != 0) return false;
    PacketDataLength = static_cast<uint16_t>(n);
    return true;
  };
  RxSequence = UnChar(header[1]);
  RxPacketType = header[2];
  bool check_ok = RxSequence <= 63 && checks_as(chkt);
  // A peer that took an exchange we did not see end sends its E with the
  // check it agreed: its words end the transfer now, not after our retries.
  // Only the two- and three-character checks, which damage seldom passes.
  if (!check_ok && RxPacketType == 'E' && RxSequence <= 63) {
    check_ok = (chkt != '3' && checks_as('3')) || (chkt != '2' && checks_as('2'));
  }
  if (!check_ok) {
    RxPacketType = 0;
    return damaged();
  }
  // S and Y carry parameters or plain text, A attributes as they are: not
  // encoded data.
  if (RxPacketType == 'S' || RxPacketType == 'Y' || RxPacketType == 'A') {
    std::memcpy(PacketBuffer.data(), raw_.data(), PacketDataLength);
    DecodedLength = PacketDataLength;
  } else if (!DecodeReceived()) {
    RxPacketType = 0;
    ReportError(ecode::kModemError);
    return PacketRead::Damaged;
  }
  // The remote's terminator; a mark instead begins the next packet.
  if (!next(c)) {
    RxPacketType = 0;
    return result;
  }
  if (c == kMark) mark_pending_ = true;
  LastStatus = 0;
  return PacketRead::Good;
}

bool KermitEngine::DecodeReceived() {
  std::size_t decoded = 0;
  const bool ok = DecodeField(agreed_.rx, raw_.data(), PacketDataLength, PacketBuffer.data(), PacketBuffer.size(),
                              decoded);
  DecodedLength = ok ? static_cast<uint32_t>(decoded) : 0;
  return ok;
}

void KermitEngine::AdoptRemoteParams(bool answering) {
  RemoteParams = RemoteRecord(PacketBuffer.data(), DecodedLength);
  agreed_ = Agree(LocalParams, PacketBuffer.data(), DecodedLength, answering, offer_streaming_);
  streaming_ = agreed_.streaming;
  // Parity lines take no bare control bytes, nor bare 8-bit ones.
  agreed_.tx.level = line_parity_ != parity::kNone ? PrefixLevel::All : prefix_level_;
  RepeatAgreed = agreed_.tx.rept != 0;
  EightBitPrefixing = agreed_.tx.qbin != 0;
  BlockLen = agreed_.max_len;
  CharWait = TimeoutTicks();
}

// --- File data -------------------------------------------------------------

void KermitEngine::FillDataPacket() {
  LastStatus = 0;
  data_ready_ = false;
  if (DataDone || (FileEof && ReadAheadIndex >= ReadAheadCount)) {
    DataDone = true;
    LastStatus = ecode::kEndOfFile;
    return;
  }
  const std::size_t room = DataRoomNow();
  std::size_t out = 0;
  int64_t consumed = 0;
  uint8_t unit[kMaxUnit];
  while (out < room) {
    if (ReadAheadIndex >= ReadAheadCount) {
      if (FileEof) {
        DataDone = true;
        break;
      }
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
      if (run <= kRepeatThreshold) run = 1;
    }
    const std::size_t n = EncodeUnit(agreed_.tx, b, static_cast<uint8_t>(run), unit);
    if (out + n > room) break;
    std::memcpy(&data_out_[out], unit, n);
    out += n;
    ReadAheadIndex = static_cast<uint16_t>(ReadAheadIndex + run);
    consumed += run;
  }
  if (out == 0) {
    DataDone = true;
    LastStatus = ecode::kEndOfFile;
    return;
  }
  data_out_length_ = out;
  data_ready_ = true;
  BytesSoFar += consumed;
  BytesToGo = std::max<int64_t>(0, BytesToGo - consumed);
  ElapsedTicks = TicksSince(TransferTimer);
  // A window of packets goes out within one step of the machine.
  ReportProgress(false, false);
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
  // Through the log procedure: the terminal's screen may own standard error.
  RemoteMessage.assign(reinterpret_cast<const char*>(PacketBuffer.data()), DecodedLength);
  if (LogProc) LogProc(*this, LogCode::TextReceived);
}

}  // namespace talvern
