// The Kermit transfer state machine: one batch in either direction. D
// packets go out in a sliding window (one packet where the peer offers no
// window); everything else waits for its answer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/dos/dos_files.h"
#include "transfer/kermit/kermit_attributes.h"
#include "transfer/kermit/kermit_engine.h"

namespace talvern {

using namespace kermit;

namespace {

bool IsAck(uint8_t type) { return type == 'Y' || type == 'N'; }

}  // namespace

// BlockNum doubles as the Kermit sequence number, so it is cleared only outside a progress
// bracket. The calls between files run inside the bracket RunBatch opens and therefore leave the
// running sequence alone.
void KermitEngine::ResetStatus() {
  FileSize = 0;
  BytesSoFar = 0;
  ElapsedTicks = 0;
  BlockErrors = 0;
  TotalErrors = 0;
  if (ProgressDepth == 0) {
    BlockNum = 0;
    BytesToGo = 0;
  }
}

void KermitEngine::SendFiles() {
  SendPrologue();
  RunBatch(KermitState::SendInit);
}

void KermitEngine::ReceiveFiles() {
  ReceivePrologue();
  RunBatch(KermitState::ReceiveInit);
}

// SendFiles and ReceiveFiles mark the transfer active on the port in their prologue, and Epilogue
// here clears that mark, so a failed batch must come back through this method too. RunMachine
// returns only once the state is Complete or Failed.
void KermitEngine::RunBatch(KermitState first) {
  ResetStatus();
  LastStatus = ecode::kHandshake;
  OpenProgress();
  CheckAgreed = false;
  TransferState = first;
  RunMachine();
  CloseProgress();
  Epilogue();
}

void KermitEngine::RunMachine() {
  BlockNum = 0;
  RetryCount = 0;
  RetryPending = false;
  receive_file_open_ = send_file_open_ = false;
  discard_requested_ = error_sent_ = peer_ended_ = mark_pending_ = false;
  open_pending_ = file_refused_ = restored_acked_ = false;
  last_ack_.clear();
  last_ack_seq_ = 0xFF;
  in_len_ = 0;
  window_base_ = 0;
  window_open_ = false;
  streaming_ = false;
  data_room_ = SIZE_MAX;
  for (HeldPacket& h : held_) h.held = false;
  asked_.fill(false);
  RemoteMessage.clear();
  agreed_ = Agreement{};
  agreed_.max_len = LocalParams.Maxl;
  CharWait = TimeoutTicks();
  while (TransferState != KermitState::Complete && TransferState != KermitState::Failed) {
    ReportProgress(false, false);
    switch (TransferState) {
      case KermitState::ReceiveInit: StepReceiveInit(); break;
      case KermitState::ReceiveFileHeader: StepReceiveFileHeader(); break;
      case KermitState::ReceiveData: StepReceiveData(); break;
      case KermitState::SendInit: StepSendInit(); break;
      case KermitState::OpenFirstFile: StepOpenFile(true); break;
      case KermitState::SendFileHeader: StepSendFileHeader(); break;
      case KermitState::SendData: StepSendData(); break;
      case KermitState::SendEof: StepSendEof(); break;
      case KermitState::SendBreak: StepSendBreak(); break;
      case KermitState::Complete:
      case KermitState::Failed: break;
    }
  }
  if (TransferState == KermitState::Failed) StepFailed();
}

// Sequence numbers are six bits wide: 63 + 1 = 64, and 64 & 63 gives 0.
void KermitEngine::NextSequence() {
  BlockNum = static_cast<uint16_t>((BlockNum + 1) & 63);
  BlockErrors = 0;
}

// Code 0 means that LastStatus already holds the reason, set by the call that failed, and it is
// kept.
void KermitEngine::Fail(ErrorCode code) {
  if (code != 0) LastStatus = code;
  TransferState = KermitState::Failed;
}

// The decoded text of the E packet becomes RemoteMessage. peer_ended_ keeps StepFailed from
// answering an E with an E of our own.
void KermitEngine::TakeRemoteError() {
  RemoteMessage.assign(reinterpret_cast<const char*>(PacketBuffer.data()), DecodedLength);
  peer_ended_ = true;
  Fail(ecode::kCancelRequested);
}

bool KermitEngine::AnswerOutOfTurn() {
  const ErrorCode why = Reported(ecode::kWrongBlock);
  if (CountRetry()) {
    EmitError("Failed to syncronize protocol");
    Fail(why);
    return false;
  }
  RetryPending = true;
  // Our answer to the previous packet was lost: it gets that answer again
  // and nothing is written twice. In a window any packet of the last
  // window may come again.
  const uint8_t behind = static_cast<uint8_t>((Expected() - RxSequence) & 63);
  if (RxSequence == Previous()) {
    EmitAck(Previous());
  } else if (behind <= agreed_.window) {
    EmitAck(static_cast<uint8_t>(RxSequence & 63));
  } else {
    EmitNak(Expected());
  }
  return true;
}

// --- Receiving -------------------------------------------------------------

void KermitEngine::AckStrayPacket() {
  if (CountRetry()) {
    EmitError("Failed to syncronize protocol");
    return Fail(Reported(ecode::kWrongBlock));
  }
  EmitAck(Expected());
}

bool KermitEngine::TakeHeld() {
  HeldPacket& h = held_[Expected()];
  if (!h.held) return false;
  h.held = false;
  asked_[Expected()] = false;
  std::copy(h.raw.begin(), h.raw.end(), raw_.begin());
  PacketDataLength = static_cast<uint16_t>(h.raw.size());
  RxPacketType = h.type;
  RxSequence = Expected();
  // It decoded when it came; the same prefixes are in force.
  DecodeReceived();
  restored_acked_ = h.acked;
  RetryCount = 0;
  return true;
}

void KermitEngine::HoldAhead() {
  const uint8_t seq = static_cast<uint8_t>(RxSequence & 63);
  HeldPacket& h = held_[seq];
  if (!h.held) {
    h.held = true;
    h.type = RxPacketType;
    h.raw.assign(raw_.begin(), raw_.begin() + PacketDataLength);
    h.acked = RxPacketType == 'D';
    // A new packet is progress: on a line that damages half the long
    // packets, the retries while a missing one comes again are not all its.
    // The window's end bounds how long this goes on.
    RetryCount = 0;
  }
  // Data is answered as it comes, so the sender's window moves on; the
  // missing packets before it are asked for once each.
  if (h.acked) EmitAck(seq);
  asked_[seq] = false;
  for (uint8_t q = Expected(); q != seq; q = static_cast<uint8_t>((q + 1) & 63)) {
    if (held_[q].held || asked_[q]) continue;
    asked_[q] = true;
    EmitNak(q);
  }
}

bool KermitEngine::AwaitInTurn(const char* timeout_text) {
  if (TakeHeld()) return true;
  restored_acked_ = false;
  const PacketRead r = AwaitPacket(CharWait);
  if (r == PacketRead::Aborted) {
    Fail(0);
    return false;
  }
  const bool streamed = streaming_ && TransferState == KermitState::ReceiveData;
  if (r != PacketRead::Good) {
    const ErrorCode why = LastStatus;
    if (streamed && r == PacketRead::Damaged) {
      FailStream(why);
      return false;
    }
    // Silence in a stream is a stalled line or a busy sender: waited out
    // without a word, as a NAK of a packet on its way would end the stream.
    if (streamed && CountRetry()) {
      EmitError(timeout_text);
      Fail(why);
      return false;
    }
    if (streamed) return false;
    if (CountRetry()) {
      EmitError(r == PacketRead::TimedOut ? timeout_text : "Blockcheck or other error");
      Fail(why);
      return false;
    }
    RetryPending = true;
    asked_[Expected()] = true;
    EmitNak(Expected());
    return false;
  }
  if (RxPacketType == 'E') {
    TakeRemoteError();
    return false;
  }
  if (RxSequence != Expected()) {
    if (streamed) {
      // The last packet again: its sender waits for our answer, which it
      // gets, and every one after it. Any other SEQ means data was lost.
      if (RxSequence != Previous()) {
        FailStream(Reported(ecode::kWrongBlock));
        return false;
      }
      streaming_ = false;
    }
    const uint8_t ahead = static_cast<uint8_t>((RxSequence - Expected()) & 63);
    if (agreed_.window > 1 && ahead < agreed_.window) {
      HoldAhead();
    } else {
      AnswerOutOfTurn();
    }
    return false;
  }
  // A good packet in turn: the retry budget is per packet.
  RetryCount = 0;
  asked_[Expected()] = false;
  return true;
}

void KermitEngine::StepReceiveInit() {
  BlockNum = 0;
  // RetryPending marks a turn that repeats this step. Without the test RetryCount would start from
  // 0 on each turn.
  if (!RetryPending) RetryCount = 0;
  const PacketRead r = AwaitPacket(StartWait);
  if (r == PacketRead::Aborted) return Fail(0);
  if (r == PacketRead::Good) {
    if (RxPacketType == 'E') return TakeRemoteError();
    if (RxPacketType == 'S') {
      AdoptRemoteParams(true);
      EmitInitReply();
      NextSequence();
      TransferState = KermitState::ReceiveFileHeader;
      return;
    }
    EmitError("Failed to syncronize protocol");
    return Fail(Reported(ecode::kUnexpectedChar));
  }
  const ErrorCode why = LastStatus;
  if (CountRetry()) {
    EmitError("Timeout waiting for RecInit packet");
    return Fail(why);
  }
  RetryPending = true;
  EmitNak(0);
}

namespace {

// Kermit senders put names on the wire in capitals ("K.BIN" for k.bin), and
// the peers' own receivers store such a name in lower case; one in mixed
// case was meant as it is.
std::string StoredCase(const std::string& sent) {
  bool upper = false;
  for (const char c : sent) {
    if (c >= 'a' && c <= 'z') return sent;
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (!upper) return sent;
  std::string lower = sent;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

void KermitEngine::StepReceiveFileHeader() {
  ResetStatus();
  if (!AwaitInTurn("Timeout waiting for File packet")) return;
  switch (RxPacketType) {
    case 'F': {
      const std::string sent(reinterpret_cast<const char*>(PacketBuffer.data()), DecodedLength);
      if (!TakeReceivedName(StoredCase(sent))) {
        const ErrorCode code = LastStatus;
        EmitError("Error opening or writing file");
        if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
        return Fail(code);
      }
      if (LogProc) LogProc(*this, LogCode::ReceiveStarting);
      receive_file_open_ = true;
      if (AcceptFunc && !AcceptFunc(*this)) {
        SendCancel();
        if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
        receive_file_open_ = false;
        return Fail(Reported(ecode::kFileRejected));
      }
      file_refused_ = false;
      StartTimer(TransferTimer, 1);
      BytesToGo = BytesSoFar = 0;
      TotalErrors = 0;
      FilePos = 0;
      // With attribute packets the file opens once its A has been taken:
      // a refused file leaves nothing behind.
      open_pending_ = true;
      if (!agreed_.attributes && !OpenAnnouncedFile()) return;
      EmitAck(Expected());
      NextSequence();
      TransferState = KermitState::ReceiveData;
      return;
    }
    case 'X':
      ShowTextPacket();
      return;
    case 'B':
      EmitAck(Expected());
      LastStatus = 0;
      TransferState = KermitState::Complete;
      return;
    case 'Z':
      return AckStrayPacket();
    default:
      EmitError("Blockcheck or other error");
      return Fail(Reported(ecode::kUnexpectedChar));
  }
}

bool KermitEngine::TakeAttributes() {
  const FileAttributes a = DecodeAttributes(PacketBuffer.data(), DecodedLength);
  if (a.date > 0) announced_date_ = platform::PackDosTime(a.date);
  if (a.size < 0) return true;
  // The progress window's total and time left; the file itself ends where
  // its data ends (a text transfer may change its length).
  FileSize = a.size;
  BytesToGo = a.size;
  const auto slash = PathName.find_last_of('/');
  int64_t free_bytes = 0;
  if (platform::DosFreeSpace(slash == std::string::npos ? std::string() : PathName.substr(0, slash), free_bytes) == 0 &&
      a.size > free_bytes) {
    LastStatus = 0;
    return false;
  }
  LastStatus = 0;
  return true;
}

bool KermitEngine::OpenAnnouncedFile() {
  if (!open_pending_) return true;
  open_pending_ = false;
  OpenReceiveFile();
  if (LastStatus == 0) {
    FilePos = 0;
    return true;
  }
  const ErrorCode code = LastStatus;
  if (BaseCode(code) == ecode::kFileExists) {
    if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
    EmitError("Not allowed to overwrite existing file");
    receive_file_open_ = false;
    Fail(ecode::kFileExists);
    return false;
  }
  EmitError("Error opening or writing file");
  Fail(code);
  return false;
}

void KermitEngine::StepReceiveData() {
  if (!AwaitInTurn("Timeout waiting for Data packet")) return;
  switch (RxPacketType) {
    case 'A': {
      const bool take = TakeAttributes();
      // "N1": refused for its length; the sender then discards the file.
      EmitAck(Expected(), take ? nullptr : "N1");
      NextSequence();
      if (!take) {
        file_refused_ = true;
        open_pending_ = false;
      }
      return;
    }
    case 'D': {
      if (file_refused_) {
        // Data of a refused file: answered, never stored.
        if (!restored_acked_ && !streaming_) EmitAck(Expected());
        NextSequence();
        return;
      }
      if (!OpenAnnouncedFile()) return;
      for (uint32_t at = 0; at < DecodedLength;) {
        const auto piece = static_cast<uint16_t>(std::min<uint32_t>(DecodedLength - at, kFileWindowSize / 2));
        if (WriteReceiveBlock(PacketBuffer.data() + at, piece)) {
          const ErrorCode code = LastStatus;
          EmitError("Error opening or writing file");
          return Fail(code);
        }
        FilePos += piece;
        at += piece;
      }
      // Counted here, not when read: a repeated packet is not written.
      // (BlockNum is the sequence here, so not the framework's count.)
      BytesSoFar += DecodedLength;
      BytesToGo = std::max<int64_t>(0, BytesToGo - DecodedLength);
      ElapsedTicks = TicksSince(TransferTimer);
      if (!restored_acked_ && !streaming_) EmitAck(Expected());
      NextSequence();
      return;
    }
    case 'Z': {
      if (file_refused_) {
        // The sender gave up the file we refused; the batch goes on.
        file_refused_ = false;
        receive_file_open_ = false;
        if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
        EmitAck(Expected());
        NextSequence();
        TransferState = KermitState::ReceiveFileHeader;
        return;
      }
      if (DecodedLength > 0 && PacketBuffer[0] == 'D') {
        // The sender gave the file up: what arrived goes too.
        discard_requested_ = true;
        peer_ended_ = true;
        return Fail(ecode::kCancelRequested);
      }
      if (!OpenAnnouncedFile()) return;
      CloseReceiveFile();
      if (LastStatus != 0) {
        // A full disk found at the close: never "complete" over a short file.
        const ErrorCode code = LastStatus;
        EmitError("Error opening or writing file");
        return Fail(code);
      }
      if (LogProc) LogProc(*this, LogCode::FileReceived);
      receive_file_open_ = false;
      EmitAck(Expected());
      NextSequence();
      TransferState = KermitState::ReceiveFileHeader;
      return;
    }
    case 'F':
      return AckStrayPacket();
    default:
      if (CountRetry()) {
        EmitError("Blockcheck or other error");
        return Fail(Reported(ecode::kUnexpectedChar));
      }
      RetryPending = true;
      EmitNak(Expected());
      return;
  }
}

void KermitEngine::CloseReceiveFile() {
  // Read before the base call, which clears FileIsOpen. A repeated close finds it false and
  // deletes nothing, and neither does a close for a file that was never opened.
  const bool was_open = FileIsOpen;
  TransferProtocol::CloseReceiveFile();
  if (was_open && discard_requested_) {
    const ErrorCode status = LastStatus;
    platform::DosDelete(PathName);
    LastStatus = status;
  }
}

// --- Sending ---------------------------------------------------------------

bool KermitEngine::ExchangeWithAck(uint8_t tries) {
  const uint8_t seq = static_cast<uint8_t>(LastTxSequence & 63);
  uint8_t sent = 1;
  for (;;) {
    const PacketRead r = AwaitPacket(TransferState == KermitState::SendInit ? StartWait : CharWait);
    if (r == PacketRead::Aborted) return false;
    if (r == PacketRead::Good) {
      if (RxPacketType == 'E') {
        TakeRemoteError();
        return false;
      }
      if (RxPacketType == 'Y' && RxSequence == seq) {
        RetryCount = 0;
        return true;
      }
      // A NAK for the next packet says this one arrived.
      if (RxPacketType == 'N' && RxSequence == ((seq + 1) & 63) && TransferState != KermitState::SendInit) {
        DecodedLength = 0;
        RetryCount = 0;
        return true;
      }
      // An answer to an older packet, or a duplicate: not ours to act on.
      if (IsAck(RxPacketType) && !(RxPacketType == 'N' && RxSequence == seq)) continue;
      // Our own packet echoed by a terminal that is not yet raw (a shell's
      // line before the peer starts): sending it again at once would only
      // feed the echo.
      if (tx_length_ > 0 && RxPacketType == tx_type_ && RxSequence == seq) continue;
      // Refused again and again is too many errors, not a wrong number.
      const bool refused = RxPacketType == 'N' && RxSequence == seq;
      LastStatus = Reported(refused ? ecode::kTooManyErrors : ecode::kWrongBlock);
    }
    const ErrorCode why = LastStatus;
    if ((tries != 0 && sent >= tries) || CountRetry()) {
      LastStatus = why;
      return false;
    }
    RetryPending = true;
    // Once streaming is agreed the line loses nothing: silence is a busy
    // receiver or a stalled line, and a copy would only be taken as an
    // error. A packet the receiver asks for goes again.
    const bool asked = r == PacketRead::Good;
    if (!(streaming_ && !asked) && !Resend()) return false;
    ++sent;
  }
}

void KermitEngine::StepSendInit() {
  BlockNum = 0;
  if (!RetryPending) RetryCount = 0;
  // Before the S, not after: the answer to it must not be thrown away.
  Port->ClearInput();
  mark_pending_ = false;
  EmitSendInit();
  if (LastStatus != 0) return Fail(0);
  if (!ExchangeWithAck()) return Fail(0);
  AdoptRemoteParams(false);
  NextSequence();
  CheckAgreed = true;
  TransferState = KermitState::OpenFirstFile;
}

void KermitEngine::StepOpenFile(bool first) {
  // Having no name fails the batch for the first file; later it is the normal end and leads to B.
  // LastStatus can be 0 when a NextNameFunc returns false without reporting an error.
  if (!NextFile(PathName)) {
    if (first) return Fail(LastStatus == 0 ? Reported(ecode::kNoMatchingFiles) : LastStatus);
    LastStatus = 0;
    TransferState = KermitState::SendBreak;
    return;
  }
  // The file by its own name; only the name on the wire is upper case.
  OpenSendFile();
  if (LastStatus != 0) return Fail(0);
  DataDone = FileEof = false;
  ReadAheadCount = ReadAheadIndex = 0;
  send_file_open_ = true;
  if (LogProc) LogProc(*this, LogCode::TransmitStarting);
  TransferState = KermitState::SendFileHeader;
}

void KermitEngine::StepSendFileHeader() {
  if (!EmitFileHeader() || !ExchangeWithAck()) return Fail(0);
  NextSequence();
  if (agreed_.attributes) {
    uint8_t attributes[kMaxLen];
    const std::size_t n = BuildAttributes(attributes, std::min<std::size_t>(DataRoom(), sizeof attributes));
    if (!EmitPacket('A', attributes, n) || !ExchangeWithAck()) return Fail(0);
    NextSequence();
    if (DecodedLength > 0 && PacketBuffer[0] == 'N') {
      // Refused (its length, its date, ...): the file is discarded and the
      // batch goes on with the next.
      static const uint8_t discard[] = {'D'};
      return EndSentFile(discard, 1, LogCode::FileSkippedByReceiver);
    }
  }
  window_base_ = window_first_ = BlockNum;
  window_open_ = true;
  reply_gap_ = 0;
  silence_ = 0;
  silent_waits_ = 0;
  StartTimer(last_reply_, 1);
  FilePos = 0;
  ReadAheadCount = ReadAheadIndex = 0;
  FileEof = DataDone = false;
  TotalErrors = 0;
  StartTimer(TransferTimer, 1);
  FillDataPacket();
  if (LastStatus == ecode::kEndOfFile) {
    TransferState = KermitState::SendEof;
  } else if (LastStatus != 0) {
    Fail(0);
  } else {
    TransferState = KermitState::SendData;
  }
}

std::size_t KermitEngine::BuildAttributes(uint8_t* out, std::size_t room) {
  FileAttributes a;
  a.size = FileSize;
  uint32_t packed = 0;
  int64_t seconds = 0;
  if (platform::DosGetFileTime(WorkFile, packed) == 0 && platform::UnpackDosTime(packed, seconds)) a.date = seconds;
  uint32_t mode = 0;
  if (platform::DosGetMode(WorkFile, mode) == 0) a.mode = mode;
  LastStatus = 0;
  // Not encoded: peers send and read attributes as they are.
  return EncodeAttributes(a, out, room);
}

void KermitEngine::StepSendData() {
  if (streaming_) return StepStreamData();
  // The window filled while there is data; replies already waiting are
  // taken between packets.
  while (data_ready_ && InFlight() < agreed_.window) {
    if (!EmitPacket('D', data_out_.data(), data_out_length_)) return Fail(0);
    SentPacket& sent = sent_[Expected()];
    sent.acked = false;
    sent.sends = 1;
    sent.wire.assign(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(tx_length_));
    NextSequence();
    FillDataPacket();
    if (LastStatus != 0 && LastStatus != ecode::kEndOfFile) return Fail(0);  // a read error: StepFailed's E
    while (InputWaiting() > 0) {
      if (!TakeDataReply(AwaitPacket(CharWait))) return;
    }
  }
  if (InFlight() == 0) {
    window_open_ = false;
    TransferState = KermitState::SendEof;
    return;
  }
  // Silence four times longer than answers have been taking (a second at
  // least, TIME at most) means the oldest packet or its answer was lost: a
  // receiver that drops a damaged packet without a word costs that, not TIME.
  // While our own output still waits to go out, silence says nothing.
  // Each wait in vain doubles the next: a receiver behind a stalled line
  // would take every copy as one more retry of its own.
  const int32_t wait = std::clamp<int32_t>((4 * reply_gap_ + kTicksPerSecond) << std::min(silent_waits_, 8),
                                           kTicksPerSecond, CharWait);
  last_wait_ = wait;
  PacketRead r = AwaitPacket(static_cast<uint16_t>(wait));
  for (int32_t waited = wait; r == PacketRead::TimedOut && Port->OutputCount() > 0 && waited < CharWait;
       waited += wait) {
    r = AwaitPacket(static_cast<uint16_t>(wait));
  }
  TakeDataReply(r);
  last_wait_ = CharWait;
}

bool KermitEngine::TakeDataReply(PacketRead r) {
  if (r == PacketRead::Aborted) {
    Fail(0);
    return false;
  }
  const uint8_t in_flight = InFlight();
  if (r == PacketRead::Good) {
    if (RxPacketType == 'E') {
      TakeRemoteError();
      return false;
    }
    const uint8_t seq = static_cast<uint8_t>(RxSequence & 63);
    const uint8_t at = static_cast<uint8_t>((seq - window_base_) & 63);
    if (RxPacketType == 'Y') {
      if (at < in_flight && !sent_[seq].acked) {
        sent_[seq].acked = true;
        RetryCount = 0;
        LineClear();
        // How long answers take here, for how long silence may last.
        silence_ = 0;
        silent_waits_ = 0;
        const int32_t gap = TicksSince(last_reply_);
        StartTimer(last_reply_, 1);
        reply_gap_ = (3 * reply_gap_ + std::max<int32_t>(gap, 0)) / 4;
        while (window_base_ != BlockNum && sent_[window_base_].acked) {
          window_base_ = static_cast<uint16_t>((window_base_ + 1) & 63);
        }
      }
      return true;  // an answer to an older packet changes nothing
    }
    if (RxPacketType == 'N') {
      if (at == in_flight) {
        // A NAK for the next packet: everything in flight arrived.
        window_base_ = BlockNum;
        RetryCount = 0;
        return true;
      }
      if (at > in_flight || sent_[seq].acked) return true;
      const ErrorCode why = Reported(ecode::kTooManyErrors);  // refused again and again
      if (CountRetry()) {
        Fail(why);
        return false;
      }
      // Only the packet asked for goes again.
      return ResendInFlight(seq);
    }
    return true;
  }
  const ErrorCode why = LastStatus;
  // A short wait that ran out sends the packet again but spends the retry
  // budget only once per TIME of silence: a line that stalls for a while
  // is waited out as long as with full time-outs.
  silence_ += last_wait_;
  if (r == PacketRead::TimedOut) ++silent_waits_;
  if (r == PacketRead::TimedOut && silence_ < CharWait) {
    return ResendInFlight(static_cast<uint8_t>(window_base_));
  }
  silence_ = 0;
  if (CountRetry()) {
    Fail(why);
    return false;
  }
  // Silence: the oldest packet not answered goes again.
  if (r == PacketRead::TimedOut) return ResendInFlight(static_cast<uint8_t>(window_base_));
  LineTroubled();
  return true;
}

void KermitEngine::StepStreamData() {
  if (!data_ready_) {
    window_open_ = false;
    TransferState = KermitState::SendEof;
    return;
  }
  if (!EmitPacket('D', data_out_.data(), data_out_length_)) return Fail(0);
  NextSequence();
  window_base_ = BlockNum;  // nothing waits for an answer
  FillDataPacket();
  if (LastStatus != 0 && LastStatus != ecode::kEndOfFile) return Fail(0);  // a read error: StepFailed's E
  // Only a packet is waited for whole: stray bytes before a mark are
  // dropped without holding the stream up.
  while (InputWaiting() > 0) {
    if (!TakeStreamReply(AwaitPacket(1))) return;
  }
}

bool KermitEngine::TakeStreamReply(PacketRead r) {
  if (r == PacketRead::Aborted) {
    Fail(0);
    return false;
  }
  if (r == PacketRead::Good) {
    if (RxPacketType == 'E') {
      TakeRemoteError();
      return false;
    }
    // A NAK of a packet sent: it cannot be sent again. One for the next
    // packet is a receiver that waited, and answers to packets change
    // nothing.
    if (RxPacketType == 'N' && RxSequence != Expected()) {
      FailStream(Reported(ecode::kBadCheck));
      return false;
    }
    return true;
  }
  if (r == PacketRead::TimedOut) return true;  // no packet, only stray bytes
  // A damaged packet from the receiver: counted, and the stream goes on.
  const ErrorCode why = LastStatus;
  if (CountRetry()) {
    Fail(why);
    return false;
  }
  return true;
}

void KermitEngine::FailStream(ErrorCode code) {
  EmitError("Transmission error while streaming");
  Fail(code);
}

bool KermitEngine::ResendInFlight(uint8_t seq) {
  // The next packets go shorter on a line that loses some.
  LineTroubled();
  SentPacket& sent = sent_[seq];
  ++sent.sends;
  if (WriteOut(sent.wire.data(), sent.wire.size())) return true;
  Fail(0);
  return false;
}

void KermitEngine::StepSendEof() { EndSentFile(nullptr, 0, LogCode::FileSent); }

void KermitEngine::EndSentFile(const uint8_t* z_data, std::size_t n, LogCode code) {
  window_open_ = false;
  if (!EmitPacket('Z', z_data, n) || !ExchangeWithAck()) return Fail(0);
  CloseSendFile();
  send_file_open_ = false;
  LastStatus = 0;
  if (LogProc) LogProc(*this, code);
  NextSequence();
  ResetStatus();
  StepOpenFile(false);
}

void KermitEngine::StepSendBreak() {
  if (!EmitPacket('B', nullptr, 0)) return Fail(0);
  if (ExchangeWithAck(2)) {
    LastStatus = 0;
    TransferState = KermitState::Complete;
    return;
  }
  // Every file is in and acknowledged; B only closes the batch. A receiver
  // that ends right after answering it may have its last ACK flushed away
  // with its terminal, so silence here is no failure.
  if (BaseCode(LastStatus) == ecode::kTimeout) {
    LastStatus = 0;
    TransferState = KermitState::Complete;
    return;
  }
  Fail(0);
}

void KermitEngine::StepFailed() {
  if (LastStatus == 0) LastStatus = ecode::kCancelRequested;
  const ErrorCode status = LastStatus;
  // Any failure of ours tells the peer once, so it does not wait on.
  if (!peer_ended_ && !error_sent_ && BaseCode(status) != ecode::kUserAbort) {
    EmitError(ErrorMessage(status).str().c_str());
  }
  // Closing can reset LastStatus: the base CloseReceiveFile sets it to 0 and returns at once if no
  // file is open. The saved status is therefore put back before the log call and again at the end.
  if (receive_file_open_) {
    CloseReceiveFile();
    receive_file_open_ = false;
    LastStatus = status;
    if (LogProc) LogProc(*this, LogCode::ReceiveFailed);
  } else if (send_file_open_) {
    CloseSendFile();
    send_file_open_ = false;
    LastStatus = status;
    if (LogProc) LogProc(*this, LogCode::TransmitFailed);
  }
  LastStatus = status;
}

}  // namespace talvern
