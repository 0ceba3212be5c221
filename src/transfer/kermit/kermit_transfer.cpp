// The Kermit transfer state machine: one batch in either direction,
// stop-and-wait, every packet answered before the next goes out.
#include <algorithm>
#include <cstring>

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
  last_ack_length_ = 0;
  // 0xFF lies outside the sequence range 0 to 63, so it matches no real packet.
  last_ack_seq_ = 0xFF;
  RemoteMessage.clear();
  agreed_ = Agreement{};
  agreed_.max_len = LocalParams.Maxl;
  CharWait = TimeoutTicks();
  // A step that leaves TransferState alone runs again on the next turn. The receiving side retries
  // this way: it answers, returns and is called anew, whereas the sender repeats packets inside
  // ExchangeWithAck.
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

// A wrong sequence number costs a retry. False means the retries ran out and the state is Failed;
// after true the state is unchanged and the same packet is still expected.
bool KermitEngine::AnswerOutOfTurn() {
  const ErrorCode why = Reported(ecode::kWrongBlock);
  if (CountRetry()) {
    EmitError("Failed to syncronize protocol");
    Fail(why);
    return false;
  }
  RetryPending = true;
  // Our answer to the previous packet was lost: it gets that answer again
  // and nothing is written twice.
  if (RxSequence == Previous()) {
    EmitAck(Previous());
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

// True only for a good packet with the expected sequence that is not an E. On false the caller
// just returns: either the state is now Failed, or an answer has gone out and RunMachine enters
// the same step again.
bool KermitEngine::AwaitInTurn(const char* timeout_text) {
  const PacketRead r = AwaitPacket(CharWait);
  if (r == PacketRead::Aborted) {
    Fail(0);
    return false;
  }
  if (r != PacketRead::Good) {
    const ErrorCode why = LastStatus;
    if (CountRetry()) {
      EmitError(r == PacketRead::TimedOut ? timeout_text : "Blockcheck or other error");
      Fail(why);
      return false;
    }
    RetryPending = true;
    EmitNak(Expected());
    return false;
  }
  if (RxPacketType == 'E') {
    TakeRemoteError();
    return false;
  }
  if (RxSequence != Expected()) {
    AnswerOutOfTurn();
    return false;
  }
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

void KermitEngine::StepReceiveFileHeader() {
  ResetStatus();
  if (!AwaitInTurn("Timeout waiting for File packet")) return;
  switch (RxPacketType) {
    case 'F': {
      const std::string sent(reinterpret_cast<const char*>(PacketBuffer.data()), DecodedLength);
      if (!TakeReceivedName(sent)) {
        const ErrorCode code = LastStatus;
        EmitError("Error opening or writing file");
        if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
        return Fail(code);
      }
      if (LogProc) LogProc(*this, LogCode::ReceiveStarting);
      // Set before the file is really open: if OpenReceiveFile fails, StepFailed then logs
      // ReceiveFailed to match the ReceiveStarting above. The refusals below clear it first, as
      // they log ReceiveSkipped themselves.
      receive_file_open_ = true;
      if (AcceptFunc && !AcceptFunc(*this)) {
        SendCancel();
        if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
        receive_file_open_ = false;
        return Fail(Reported(ecode::kFileRejected));
      }
      OpenReceiveFile();
      if (LastStatus == 0) {
        FilePos = 0;
        EmitAck(Expected());
        NextSequence();
        StartTimer(TransferTimer, 1);
        BytesToGo = BytesSoFar = 0;
        TotalErrors = 0;
        TransferState = KermitState::ReceiveData;
        return;
      }
      const ErrorCode code = LastStatus;
      if (BaseCode(code) == ecode::kFileExists) {
        if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
        EmitError("Not allowed to overwrite existing file");
        receive_file_open_ = false;
        return Fail(ecode::kFileExists);
      }
      EmitError("Error opening or writing file");
      return Fail(code);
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

void KermitEngine::StepReceiveData() {
  if (!AwaitInTurn("Timeout waiting for Data packet")) return;
  switch (RxPacketType) {
    case 'D': {
      // WriteReceiveBlock returns true on failure. The ACK goes out only after the block is taken,
      // because the sender moves on to the next data once it has it.
      if (WriteReceiveBlock(PacketBuffer.data(), DecodedLength)) {
        const ErrorCode code = LastStatus;
        EmitError("Error opening or writing file");
        return Fail(code);
      }
      FilePos += DecodedLength;
      // Counted here, not when read: a repeated packet is not written.
      // (BlockNum is the sequence here, so not the framework's count.)
      BytesSoFar += DecodedLength;
      BytesToGo = std::max<int64_t>(0, BytesToGo - DecodedLength);
      ElapsedTicks = TicksSince(TransferTimer);
      // Before NextSequence, while Expected() still gives the number of the packet just taken.
      EmitAck(Expected());
      NextSequence();
      return;
    }
    case 'Z': {
      if (DecodedLength > 0 && PacketBuffer[0] == 'D') {
        // The sender gave the file up: what arrived goes too.
        discard_requested_ = true;
        // The sender ended the file itself, so no E goes back. StepFailed closes the file, and
        // discard_requested_ makes CloseReceiveFile delete it.
        peer_ended_ = true;
        return Fail(ecode::kCancelRequested);
      }
      // Closed before the ACK, so that the sender hears of a failed flush instead of counting the
      // file as delivered.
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
  // Waits for the answer to the packet last sent and resends until it comes. A non-zero tries caps
  // the sendings of this packet; 0 leaves the limit to CountRetry. With tries = 2 the first
  // time-out resends and makes sent 2, and the second finds 2 >= 2 and gives up.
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
      if (RxPacketType == 'Y' && RxSequence == seq) return true;
      // A NAK for the next packet says this one arrived.
      if (RxPacketType == 'N' && RxSequence == ((seq + 1) & 63) && TransferState != KermitState::SendInit) {
        // A NAK carries no ACK data, so the field is made empty. Send-Init is excluded above
        // because AdoptRemoteParams needs the parameters a real ACK brings. After sequence 63 the
        // next number is 0.
        DecodedLength = 0;
        return true;
      }
      // An answer to an older packet, or a duplicate: not ours to act on.
      if (IsAck(RxPacketType) && !(RxPacketType == 'N' && RxSequence == seq)) continue;
      LastStatus = Reported(ecode::kWrongBlock);
    }
    const ErrorCode why = LastStatus;
    if ((tries != 0 && sent >= tries) || CountRetry()) {
      // The reason of the last failed wait is put back, as StepSendBreak uses it to tell a
      // time-out from other failures.
      LastStatus = why;
      return false;
    }
    RetryPending = true;
    if (!Resend()) return false;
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
  FilePos = 0;
  ReadAheadCount = ReadAheadIndex = 0;
  FileEof = DataDone = false;
  TotalErrors = 0;
  StartTimer(TransferTimer, 1);
  // The first D is filled ahead, so an empty file shows up now and goes from F straight to Z.
  FillDataPacket();
  if (LastStatus == ecode::kEndOfFile) {
    TransferState = KermitState::SendEof;
  } else if (LastStatus != 0) {
    Fail(0);
  } else {
    TransferState = KermitState::SendData;
  }
}

void KermitEngine::StepSendData() {
  // The packet was filled by the step before. The state stays SendData until FillDataPacket
  // reports the end of the file or an error.
  if (!EmitPacket('D', data_out_.data(), data_out_length_) || !ExchangeWithAck()) return Fail(0);
  NextSequence();
  FillDataPacket();
  if (LastStatus == ecode::kEndOfFile) {
    TransferState = KermitState::SendEof;
  } else if (LastStatus != 0) {
    Fail(0);  // a read error: the E in StepFailed tells the receiver
  }
}

void KermitEngine::StepSendEof() {
  if (!EmitPacket('Z', nullptr, 0) || !ExchangeWithAck()) return Fail(0);
  CloseSendFile();
  send_file_open_ = false;
  LastStatus = 0;
  if (LogProc) LogProc(*this, LogCode::FileSent);
  NextSequence();
  // After the log call, which can still show this file's counts, and before StepOpenFile, where
  // OpenSendFile sets the next FileSize.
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
