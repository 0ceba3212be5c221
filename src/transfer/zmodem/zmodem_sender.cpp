// The sending side: the handshake, the file offer, the streamed data phase
// and its repositioning, the end of the batch.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "transfer/header_fields.h"
#include "transfer/zmodem/zmodem_engine.h"

namespace talvern {

using namespace zmodem;

namespace {

// After a ZRINIT answers a ZFILE: how long to listen for the real answer
// (rz sends a ZRINIT for each ZRQINIT) before offering again.
constexpr uint16_t kSecondAnswerWait = 18;
constexpr uint16_t kFinishWait = 18;
constexpr int kFinishReads = 4;
// The window after a reposition: it halves with each further one down to a
// subpacket, and doubles with each acknowledged stretch until it is large
// enough to drop.
constexpr uint32_t kFirstErrorWindow = 16 * 1024;
constexpr uint32_t kLargestErrorWindow = 256 * 1024;
// The answer to a window's ZCRCW comes at once; a silence means it was lost
// on the line, and a new ZDATA header asks again sooner than the long wait.
constexpr uint16_t kWindowReplyWait = 18;

}  // namespace

void ZmodemEngine::SendFiles() {
  SendPrologue();
  auto finish = [&] { EndBatch(); };
  if (!BeginBatch()) return finish();
  std::string name;
  if (!NextFile(name)) return finish();
  PathName = name;
  std::memset(AttentionString, 0, sizeof AttentionString);
  std::memcpy(AttentionString, "rz\r", 3);
  EmitAttention();
  std::memset(AttentionString, 0, sizeof AttentionString);
  std::memset(TxHeader, 0, 4);
  EmitHexHeader(ZRQINIT);
  AwaitReceiverInit();
  if (LastStatus != 0) return finish();
  ErrorCode batch_error = 0;
  for (;;) {
    SendOneFile();
    if (LastStatus != 0) break;
    if (!NextFile(name)) {
      if (BaseCode(LastStatus) != ecode::kNoMatchingFiles) batch_error = LastStatus;
      LastStatus = 0;
      break;
    }
    PathName = name;
  }
  if (LastStatus == 0) {
    FinishSend();
    LastStatus = batch_error;
  } else if (!IsCancel(LastStatus)) {
    // The receiver must not wait out its time-outs for a sender that left.
    const ErrorCode code = LastStatus;
    SendCancel();
    LastStatus = code;
  }
  finish();
}

void ZmodemEngine::AwaitReceiverInit() {
  for (int attempt = 0; attempt < StartRetries; ++attempt) {
    if (UserAbortRequested()) return;
    const uint16_t saved_wait = CharWait;
    CharWait = StartWait;
    AwaitHeader();
    CharWait = saved_wait;
    if (IsCancel(LastStatus) || IsUserAbort(LastStatus)) return;
    if (LastStatus == 0) {
      switch (RxFrameType) {
        case ZRINIT:
          ReceiverBufferSize = static_cast<uint16_t>(RxHeader[ZP0] | RxHeader[ZP1] << 8);
          Crc32Agreed = (RxHeader[ZF0] & CANFC32) != 0;
          escapes_.Build((RxHeader[ZF0] & ESCCTL) != 0);
          CheckType = Crc32Agreed ? Check::Crc32 : Check::Crc16;
          LastStatus = 0;
          return;
        case ZCHALLENGE:
          std::memcpy(TxHeader, RxHeader, 4);
          EmitHexHeader(ZACK);
          break;
        case ZRQINIT: break;
        default:
          std::memset(TxHeader, 0, 4);
          EmitHexHeader(ZNAK);
          break;
      }
    }
    std::memset(TxHeader, 0, 4);
    EmitHexHeader(ZRQINIT);
    ++TotalErrors;
    ReportProgress(false, false);
  }
  ReportError(Reported(status::kNoHandshake));
}

void ZmodemEngine::BuildFileInfo() {
  std::string sent = PathName;
  if (!(Options & transfer_option::kSendWithPath)) {
    const auto slash = sent.find_last_of('/');
    if (slash != std::string::npos) sent = sent.substr(slash + 1);
  }
  int64_t seconds = FileDate != 0 ? DosTimeToUnix(static_cast<uint32_t>(FileDate)) : 0;
  uint32_t mode = 0;
  platform::DosGetMode(WorkFile, mode);
  char fields[64];
  std::snprintf(fields, sizeof fields, "%lld %llo %o", static_cast<long long>(FileSize),
                static_cast<unsigned long long>(std::max<int64_t>(seconds, 0)), mode);
  std::string info = sent.substr(0, kDataSize - sizeof fields - 2);
  info.push_back('\0');
  info += fields;
  info.push_back('\0');
  std::memset(DataBuffer.get(), 0, kDataSize);
  std::memcpy(DataBuffer.get(), info.data(), info.size());
  SubpacketLength = static_cast<uint16_t>(info.size());
}

void ZmodemEngine::AnswerCrcRequest() {
  UseCrc32 = true;
  const uint32_t v = ~FileCheckValue(PathName, Position(RxHeader));
  if (LastStatus != 0) return;
  SetPosition(TxHeader, v);
  EmitHexHeader(ZCRC);
}

void ZmodemEngine::MoveTo(uint32_t pos) {
  FilePos = pos;
  BytesSoFar = pos;
  BytesToGo = FileSize - pos;
  noise_count_ = 0;
  window_count_ = 0;
}

void ZmodemEngine::SendOneFile() {
  ResetCounters();
  skipped_ = false;
  error_window_ = 0;
  if (LogProc) LogProc(*this, LogCode::TransmitStarting);
  LastStatus = 0;
  OpenSendFile();
  if (LastStatus == 0) {
    StartTimer(TransferTimer, 0);
    int tries = 0;
    bool offer = true;  // build the offer (again)
    bool send = true;   // put it on the line
    bool done = false;
    bool pending = false;  // a header read ahead waits to be acted on
    while (!done) {
      if (offer) {
        BuildFileInfo();
        offer = false;
      }
      if (send) {
        if (++tries > StartRetries) {
          LastStatus = status::kNoHandshake;
          AbortTransfer();
          ReportError(Reported(status::kNoHandshake));
          break;
        }
        std::memset(TxHeader, 0, 4);
        TxHeader[ZF1] = ManagementOption;
        if (AlwaysResume) TxHeader[ZF0] = ZCRESUM;
        EmitBinaryHeader(ZFILE);
        if (LastStatus == 0) SendBlock(DataBuffer.get(), SubpacketLength, ZCRCW);
        if (LastStatus != 0) break;
        ReportProgress(false, false);
        send = false;
      }
      if (!pending) {
        if (UserAbortRequested()) break;
        AwaitHeader();
        if (IsUserAbort(LastStatus) || IsCancel(LastStatus)) break;
        if (LastStatus != 0) {
          send = true;
          continue;
        }
      }
      pending = false;
      switch (RxFrameType) {
        case ZRINIT:
          // Often the answer to our ZRQINIT, with the real one right behind.
          AwaitHeader(kSecondAnswerWait);
          if (IsUserAbort(LastStatus) || IsCancel(LastStatus)) {
            done = true;
          } else if (LastStatus == 0 && RxFrameType != ZRINIT) {
            pending = true;
          } else {
            send = true;
          }
          break;
        case ZCRC:
          AnswerCrcRequest();
          if (LastStatus != 0) done = true;
          break;
        case ZCHALLENGE:
          std::memcpy(TxHeader, RxHeader, 4);
          EmitHexHeader(ZACK);
          break;
        case ZSKIP:
          skipped_ = true;
          LastStatus = status::kSkipFile;
          ReportProgress(false, false);
          LastStatus = 0;
          done = true;
          break;
        case ZRPOS:
          if (!ValidPosition(RxPosition)) {
            ++TotalErrors;
            send = true;
            break;
          }
          MoveTo(RxPosition);
          ReportProgress(false, false);
          SendFileData();
          done = true;
          break;
        case ZCAN:
        case ZABORT:
          ReportError(ecode::kCancelRequested);
          done = true;
          break;
        case ZFIN:
          ReportError(Reported(ecode::kUnexpectedChar));
          done = true;
          break;
        default:
          offer = send = true;
          break;
      }
    }
  }
  const ErrorCode outcome = LastStatus;
  CloseSendFile();
  LastStatus = outcome;
  if (LogProc) {
    LogProc(*this, skipped_ ? LogCode::FileSkippedByReceiver
                   : LastStatus == 0 ? LogCode::FileSent
                                     : LogCode::TransmitFailed);
  }
}

void ZmodemEngine::SendFileData() {
  bool new_frame = true;
  int silences = 0;
  for (;;) {
    if (new_frame) {
      noise_count_ = 0;
      window_count_ = 0;
      SetPosition(TxHeader, static_cast<uint32_t>(FilePos));
      EmitBinaryHeader(ZDATA);
      if (LastStatus != 0) return;
      ReportProgress(false, false);
      new_frame = false;
    }
    if (UserAbortRequested()) return;
    uint16_t count = kDataSize;
    const bool at_end = ReadSendBlock(DataBuffer.get(), count);
    if (LastStatus != 0) return;
    SubpacketLength = count;
    window_count_ += count;
    const bool window_full = (ReceiverBufferSize != 0 && window_count_ >= ReceiverBufferSize) ||
                             (error_window_ != 0 && window_count_ >= error_window_);
    uint8_t end = ZCRCG;
    if (at_end) {
      end = ZCRCE;
    } else if (noise_count_ > 3 || window_full) {
      end = ZCRCW;
    }
    SendBlock(DataBuffer.get(), count, static_cast<char>(end));
    if (LastStatus != 0) return;
    FilePos += count;
    BytesSoFar += count;
    BytesToGo = std::max<int64_t>(0, BytesToGo - count);
    ElapsedTicks = TicksSince(TransferTimer);
    ReportProgress(false, false);
    if (end == ZCRCW) {
      Port->WaitOutputSent(OutputWait);
      if (LastStatus != 0) {
        if (IsUserAbort(LastStatus)) AbortTransfer();
        return;
      }
      const Reply r = HandleReply(false, error_window_ != 0 ? kWindowReplyWait : 0);
      if (r == Reply::Stop) return;
      if (r == Reply::Silent) {
        if (++silences > StartRetries) {
          ReportError(ecode::kTimeout);
          return;
        }
      } else {
        silences = 0;
      }
      if (r == Reply::Acknowledged && error_window_ != 0) {
        error_window_ *= 2;
        if (error_window_ > kLargestErrorWindow) error_window_ = 0;
      }
      new_frame = true;  // after a ZACK too: the receiver waits for a header
      continue;
    }
    // The receiver interrupts with a header; anything else is noise.
    bool restart = false;
    while (InputWaiting() > 0) {
      if (UserAbortRequested()) return;
      uint8_t c = 0;
      if (!GetByte(c, 1)) break;
      if (c == kCan || c == kZpad || c == kZpad8) {
        PushBack(c);
        const Reply r = HandleReply(false);
        if (r == Reply::Stop) return;
        restart = r == Reply::Reposition;
        break;
      }
      ++noise_count_;
    }
    if (restart) {
      new_frame = true;
      continue;
    }
    if (end == ZCRCG) continue;
    // End of the file: ZEOF until the receiver says how it went.
    int eof_tries = 0;
    for (;;) {
      if (UserAbortRequested()) return;
      if (++eof_tries > StartRetries) {
        ReportError(ecode::kTooManyErrors);
        return;
      }
      SetPosition(TxHeader, static_cast<uint32_t>(FilePos));
      EmitBinaryHeader(ZEOF);
      if (LastStatus != 0) return;
      if (!DrainWatchingCancel(5)) return;
      const Reply r = HandleReply(true);
      if (r == Reply::Stop) return;
      if (r == Reply::Reposition) break;
    }
    new_frame = true;
  }
}

ZmodemEngine::Reply ZmodemEngine::HandleReply(bool at_end, uint16_t wait) {
  int errors = 0;
  for (;;) {
    if (UserAbortRequested()) return Reply::Stop;
    AwaitHeader(wait);
    if (IsCancel(LastStatus) || IsUserAbort(LastStatus)) return Reply::Stop;
    if (wait != 0 && IsTimeout(LastStatus)) {
      LastStatus = 0;
      return Reply::Silent;
    }
    if (LastStatus != 0) {
      if (++errors > StartRetries) return Reply::Stop;
      continue;
    }
    switch (RxFrameType) {
      case ZCAN:
      case ZABORT:
        Port->ClearOutput();
        ReportError(ecode::kCancelRequested);
        return Reply::Stop;
      case ZFIN:
        // The receiver ended the batch with the file unfinished.
        ReportError(Reported(ecode::kUnexpectedChar));
        return Reply::Stop;
      case ZRPOS:
        if (!ValidPosition(RxPosition)) break;
        MoveTo(RxPosition);
        error_window_ = error_window_ == 0 ? kFirstErrorWindow
                                           : std::max<uint32_t>(kDataSize, error_window_ / 2);
        Port->ClearOutput();  // what is not on the line yet is out of date
        LastStatus = 0;
        return Reply::Reposition;
      case ZACK:
        LastStatus = 0;
        return Reply::Acknowledged;
      case ZSKIP:
        skipped_ = true;
        LastStatus = 0;
        return Reply::Stop;
      case ZRINIT:
        // Mid-file it is a stray answer to an earlier ZRQINIT.
        if (!at_end) break;
        LastStatus = 0;
        return Reply::Stop;
      case ZCHALLENGE:
        std::memcpy(TxHeader, RxHeader, 4);
        EmitHexHeader(ZACK);
        continue;
      default:
        std::memset(TxHeader, 0, 4);
        EmitBinaryHeader(ZNAK);
        break;
    }
    if (++errors > StartRetries) {
      ReportError(ecode::kTooManyErrors);
      return Reply::Stop;
    }
  }
}

void ZmodemEngine::FinishSend() {
  std::memset(TxHeader, 0, 4);
  EmitHexHeader(ZFIN);
  if (LastStatus != 0) return;
  for (int i = 0; i < kFinishReads; ++i) {
    AwaitHeader(kFinishWait);
    if (LastStatus != 0) return;
    if (RxFrameType == ZRINIT) continue;  // a late repeat of the last answer
    if (RxFrameType == ZFIN) {
      Put(reinterpret_cast<const uint8_t*>("OO"), 2);
      Port->WaitOutputSent(OutputWait);
    }
    return;
  }
}

}  // namespace talvern
