/*
 * Sends a file as raw characters and stores incoming raw characters in a file, with no framing
 * either way. SendOneFile reads the file in pieces of up to BlockLen bytes, and SendBlock writes
 * each piece to the port one character at a time. ReceiveOneFile alternates ReceiveBlock, which
 * gathers characters, with WriteReceiveBlock until a status or a write ends the loop. LastStatus
 * carries the outcome between these methods. EofSeen remembers from one block to the next that the
 * text has ended, so it must be cleared before a transfer starts.
 */
#include "transfer/ascii_engine.h"

#include <algorithm>
#include <cctype>
#include <new>

namespace talvern {

AsciiEngine::AsciiEngine(CommPort& port, uint16_t options) : TransferProtocol(port, options) {
  ProtocolType = Protocol::Ascii;
  BlockLen = 60;
}

void AsciiEngine::SenderHandshake() {
  ResetCounters();
  EofSeen = false;
  BlockNum = 0;
  LastStatus = 0;
}

void AsciiEngine::SendFiles() {
  SendPrologue();
  ResetCounters();
  OpenProgress();
  EofSeen = false;
  BlockNum = 0;
  FirstSearch = true;
  // Only the first match of the mask is typed.
  if (NextFile(PathName)) SendOneFile();
  CloseProgress();
  Epilogue();
}

void AsciiEngine::SendOneFile() {
  std::unique_ptr<uint8_t[]> block = StartSendFile();
  if (!block) return;
  // A far end gone for good reads nothing: the text would go nowhere.
  if (LastStatus == 0 && Port->FarEndEnded()) ReportError(ecode::kLineDropped);
  if (LastStatus == 0) {
    StartTimer(TransferTimer, 0);
    FilePos = 0;
    bool last = false;
    bool failed = false;
    do {
      // Goes in as the size wanted and comes back as the bytes to send; zero ends the loop even if
      // `last` was not set.
      uint16_t count = BlockLen;
      last = ReadSendBlock(block.get(), count);
      if (LastStatus != 0) break;
      if (count == 0) {
        last = true;
      } else {
        // Only the file's own bytes: the window's padding never reaches the
        // remote, whether or not a Ctrl-Z stops the text.
        SendBlock(block.get(), count, 0);
        if (LastStatus != 0) {
          failed = true;
          break;
        }
        FilePos += count;
      }
    } while (!last);
    if (LastStatus == 0 && !failed && DrainWatchingCancel(2)) LastStatus = ecode::kEndOfFile;
  }
  FinishSentFile();
}

void AsciiEngine::SendBlock(const uint8_t* block, uint16_t count, char) {
  const bool stop_at_ctrl_z = (Options & transfer_option::kStopAtCtrlZ) != 0;
  // After a Ctrl-Z SendOneFile still reads on to the end of the file, but each later block is
  // dropped here.
  if (EofSeen && stop_at_ctrl_z) return;
  if (!WaitForRoom(kBlockBufferSize, OutputWait)) {
    ReportError(BaseCode(LastStatus) == ecode::kUserAbort ? ecode::kCancelRequested : ecode::kBufferFull);
    return;
  }
  for (uint16_t i = 0; i < count; ++i) {
    if (Port->AbortRequested()) {
      LastStatus = ecode::kCancelRequested;  // ASCII has no cancel sequence
      return;
    }
    const uint8_t c = block[i];
    // Counted before the Ctrl-Z test, so the Ctrl-Z is in the total although it is not written.
    ++BytesSoFar;
    BytesToGo = std::max<int64_t>(0, BytesToGo - 1);
    if (c == kCtrlZ && stop_at_ctrl_z) {
      EofSeen = true;
      break;
    }
    Port->WriteChar(c);
    // An EolChar gets LineDelay in place of CharDelay: with LineDelay 0 no pause follows it, even
    // when CharDelay is set.
    if (c == EolChar) {
      ++BlockNum;
      if (LineDelay != 0) DelayMilliseconds(LineDelay);
      ElapsedTicks = TicksSince(TransferTimer);
      ReportProgress(false, false);
    } else if (CharDelay != 0) {
      DelayMilliseconds(CharDelay);
    }
  }
  ElapsedTicks = TicksSince(TransferTimer);
  ReportProgress(false, false);
}

void AsciiEngine::ReceiveFiles() {
  ReceivePrologue();
  ReceiveOneFile();
  Epilogue();
}

void AsciiEngine::ReceiveOneFile() {
  ResetCounters();
  LastStatus = 0;
  OpenProgress();
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockBufferSize]);
  if (!block) {
    ReportError(ecode::kInsufficientMemory);
    CloseProgress();
    return;
  }
  if (PathName.empty()) {
    ReportError(ecode::kNoReceiveName);
    CloseProgress();
    return;
  }
  if (LogProc) LogProc(*this, LogCode::ReceiveStarting);
  bool refused = false;
  EofSeen = false;
  if (AcceptFunc && !AcceptFunc(*this)) {
    refused = true;
    ReportError(Reported(ecode::kFileRejected));  // nothing goes to the remote
  } else {
    OpenReceiveFile();
    if (LastStatus != 0) {
      // An existing file counts as refused, like one AcceptFunc turns down; other open errors
      // reach FinishReceivedFile with `refused` false.
      refused = BaseCode(LastStatus) == ecode::kFileExists;
    } else {
      RxStarted = false;
      FilePos = 0;
      for (;;) {
        uint16_t count = 0;
        uint8_t reply = 0;
        // The end shows one call late, so the last characters are written first: 130 characters
        // and then silence come as 60, 60 and 10, and the fourth call gives kEndOfFile.
        ReceiveBlock(block.get(), count, reply);
        if (LastStatus != 0) break;
        if (WriteReceiveBlock(block.get(), count)) break;
        FilePos += count;
      }
    }
  }
  FinishReceivedFile(refused);
  CloseProgress();
}

void AsciiEngine::ReceiveBlock(uint8_t* block, uint16_t& count, uint8_t&) {
  LastStatus = ecode::kAsciiReceive;
  count = 0;
  if (EofSeen) {
    LastStatus = ecode::kEndOfFile;
    return;
  }
  // A port wait asks for the abort key only while the line is quiet; a
  // remote that never stops must still be stoppable.
  if (Port->AbortRequested()) {
    EofSeen = true;
  }
  uint16_t n = 0;
  while (!EofSeen && n < BlockLen) {
    uint8_t c = 0;
    Port->ReadCharWait(c, AsciiCharWait);
    const ErrorCode base = BaseCode(LastStatus);
    bool stored = false;
    if (base == 0) {
      block[n++] = c;
      stored = true;
      if (c == EolChar) ++BlockNum;
    } else if (base == ecode::kTimeout || base == ecode::kUserAbort) {
      // Silence and the user's abort are ordinary ends here: the characters already in the block
      // are kept.
      LastStatus = 0;
      EofSeen = true;
    }
    // Any other error is a line error: the character is dropped.
    if (!RxStarted) {
      RxStarted = true;
      StartTimer(TransferTimer, 0);
    }
    // Ends the text whatever kStopAtCtrlZ says, unlike sending; the Ctrl-Z stays in the block as
    // its last character.
    if (stored && c == kCtrlZ) EofSeen = true;
  }
  // A dropped character can leave its error behind, which ReceiveOneFile would take as the end of
  // the transfer.
  LastStatus = 0;
  count = n;
  BytesSoFar += n;
  BytesToGo = std::max<int64_t>(0, BytesToGo - n);
  ElapsedTicks = TicksSince(TransferTimer);
  const ErrorCode saved = LastStatus;
  // The progress report runs with this status in place; it must be put back afterwards, because
  // the caller's loop stops on anything but 0.
  LastStatus = ecode::kAsciiReceive;
  ReportProgress(false, false);
  LastStatus = saved;
}

}  // namespace talvern
