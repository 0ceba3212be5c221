#include "transfer/zmodem/zmodem_sender.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/support/host_clock.h"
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
// A receiver repeats its ZRPOS until the data it asks for arrives (rz: 20
// in a third of a second), and drops its input each time, and asks for the
// offset it wants again on any header for another. One that comes before
// our data for that offset can have reached it crossed that data on the
// line: what was still queued below us (a flush leaves what a pty holds, up
// to 4 KB) and our header must pass first. One that comes later is about
// the data we sent again, and is obeyed.
constexpr double kUnflushableBytes = 4608;
constexpr double kHeaderBytes = 96;  // with a margin for the pace's error
constexpr int64_t kLongestRepeatGuardNs = 1'000'000'000;
// Faster than this (a pty between programs) the receiver starts over with
// each repeat, and each is obeyed.
constexpr double kSlowLineBytesPerNs = 256e3 / 1e9;

}  // namespace

void ZmodemSender::SendFiles() {
  engine_.SendPrologue();
  auto finish = [&] { engine_.EndBatch(); };
  if (!engine_.BeginBatch()) return finish();
  std::string name;
  if (!engine_.NextFile(name)) return finish();
  engine_.PathName = name;
  // Starts a receiver on a shell at the far end.
  link_.Put(reinterpret_cast<const uint8_t*>("rz\r"), 3);
  std::memset(link_.TxHeader, 0, 4);
  link_.EmitHexHeader(ZRQINIT);
  AwaitReceiverInit();
  if (LastStatus != 0) return finish();
  ErrorCode batch_error = 0;
  for (;;) {
    SendOneFile();
    if (LastStatus != 0) break;
    if (!engine_.NextFile(name)) {
      if (BaseCode(LastStatus) != ecode::kNoMatchingFiles) batch_error = LastStatus;
      LastStatus = 0;
      break;
    }
    engine_.PathName = name;
  }
  if (LastStatus == 0) {
    FinishSend();
    LastStatus = batch_error;
  } else if (!IsCancel(LastStatus)) {
    // The receiver must not wait out its time-outs for a sender that left.
    const ErrorCode code = LastStatus;
    link_.SendCancel();
    LastStatus = code;
  }
  finish();
}

void ZmodemSender::AwaitReceiverInit() {
  for (int attempt = 0; attempt < engine_.StartRetries; ++attempt) {
    if (engine_.UserAbortRequested()) return;
    const uint16_t saved_wait = link_.CharWait;
    link_.CharWait = engine_.StartWait;
    link_.AwaitHeader();
    link_.CharWait = saved_wait;
    if (IsCancel(LastStatus) || IsUserAbort(LastStatus)) return;
    if (LastStatus == 0) {
      switch (link_.RxFrameType) {
        case ZRINIT:
          ReceiverBufferSize = static_cast<uint16_t>(link_.RxHeader[ZP0] | link_.RxHeader[ZP1] << 8);
          link_.Crc32Agreed = (link_.RxHeader[ZF0] & CANFC32) != 0;
          link_.Escapes.Build((link_.RxHeader[ZF0] & ESCCTL) != 0);
          engine_.CheckType = link_.Crc32Agreed ? Check::Crc32 : Check::Crc16;
          LastStatus = 0;
          return;
        case ZCHALLENGE:
          std::memcpy(link_.TxHeader, link_.RxHeader, 4);
          link_.EmitHexHeader(ZACK);
          break;
        case ZRQINIT: break;
        default:
          std::memset(link_.TxHeader, 0, 4);
          link_.EmitHexHeader(ZNAK);
          break;
      }
    }
    std::memset(link_.TxHeader, 0, 4);
    link_.EmitHexHeader(ZRQINIT);
    ++engine_.TotalErrors;
    engine_.ReportProgress(false, false);
  }
  engine_.ReportError(Reported(status::kNoHandshake));
}

void ZmodemSender::BuildFileInfo() {
  std::string sent = engine_.PathName;
  if (!(engine_.Options & transfer_option::kSendWithPath)) {
    const auto slash = sent.find_last_of('/');
    if (slash != std::string::npos) sent = sent.substr(slash + 1);
  }
  int64_t seconds = engine_.FileDate != 0 ? DosTimeToUnix(static_cast<uint32_t>(engine_.FileDate)) : 0;
  uint32_t mode = 0;
  platform::DosGetMode(engine_.WorkFile, mode);
  char fields[64];
  std::snprintf(fields, sizeof fields, "%lld %llo %o", static_cast<long long>(engine_.FileSize),
                static_cast<unsigned long long>(std::max<int64_t>(seconds, 0)), mode);
  std::string info = sent.substr(0, ZmodemLink::kDataSize - sizeof fields - 2);
  info.push_back('\0');
  info += fields;
  info.push_back('\0');
  std::memset(link_.DataBuffer.get(), 0, ZmodemLink::kDataSize);
  std::memcpy(link_.DataBuffer.get(), info.data(), info.size());
  link_.SubpacketLength = static_cast<uint16_t>(info.size());
}

void ZmodemSender::AnswerCrcRequest() {
  link_.UseCrc32 = true;
  const uint32_t v = ~engine_.FileCheckValue(engine_.PathName, Position(link_.RxHeader));
  if (LastStatus != 0) return;
  SetPosition(link_.TxHeader, v);
  link_.EmitHexHeader(ZCRC);
}

void ZmodemSender::MoveTo(uint32_t pos) {
  engine_.FilePos = pos;
  clock_pos_ = pos;
  engine_.BytesSoFar = pos;
  engine_.BytesToGo = engine_.FileSize - pos;
  link_.ClearNoise();
  window_count_ = 0;
}

void ZmodemSender::SendOneFile() {
  engine_.ResetCounters();
  skipped_ = false;
  eof_sent_ = false;
  reposition_at_ = kNoPosition;
  frame_at_ = -1;
  line_clear_ns_ = 0;
  bytes_per_ns_ = 0;
  error_window_ = 0;
  if (engine_.LogProc) engine_.LogProc(engine_, LogCode::TransmitStarting);
  LastStatus = 0;
  engine_.OpenSendFile();
  if (LastStatus == 0) {
    StartTimer(engine_.TransferTimer, 0);
    OfferFile();
  }
  const ErrorCode outcome = LastStatus;
  engine_.CloseSendFile();
  LastStatus = outcome;
  if (engine_.LogProc) {
    engine_.LogProc(engine_, skipped_ ? LogCode::FileSkippedByReceiver
                             : LastStatus == 0 ? LogCode::FileSent
                                               : LogCode::TransmitFailed);
  }
}

void ZmodemSender::OfferFile() {
  int tries = 0;
  OfferStep step = OfferStep::Rebuild;
  for (;;) {
    if (step == OfferStep::Rebuild) BuildFileInfo();
    if (step == OfferStep::Rebuild || step == OfferStep::Resend) {
      if (++tries > engine_.StartRetries) {
        LastStatus = status::kNoHandshake;
        engine_.AbortTransfer();
        engine_.ReportError(Reported(status::kNoHandshake));
        return;
      }
      std::memset(link_.TxHeader, 0, 4);
      link_.TxHeader[ZF1] = ManagementOption;
      if (engine_.AlwaysResume) link_.TxHeader[ZF0] = ZCRESUM;
      link_.EmitBinaryHeader(ZFILE);
      if (LastStatus == 0) link_.SendBlock(link_.DataBuffer.get(), link_.SubpacketLength, ZCRCW);
      if (LastStatus != 0) return;
      engine_.ReportProgress(false, false);
    }
    if (step != OfferStep::Answer) {
      if (engine_.UserAbortRequested()) return;
      link_.AwaitHeader();
      if (IsUserAbort(LastStatus) || IsCancel(LastStatus)) return;
      if (LastStatus != 0) {
        step = OfferStep::Resend;
        continue;
      }
    }
    step = AnswerOffer();
    if (step == OfferStep::Done) return;
  }
}

ZmodemSender::OfferStep ZmodemSender::AnswerOffer() {
  switch (link_.RxFrameType) {
    case ZRINIT:
      // Often the answer to our ZRQINIT, with the real one right behind.
      link_.AwaitHeader(kSecondAnswerWait);
      if (IsUserAbort(LastStatus) || IsCancel(LastStatus)) return OfferStep::Done;
      if (LastStatus == 0 && link_.RxFrameType != ZRINIT) return OfferStep::Answer;
      return OfferStep::Resend;
    case ZCRC:
      AnswerCrcRequest();
      return LastStatus != 0 ? OfferStep::Done : OfferStep::Wait;
    case ZCHALLENGE:
      std::memcpy(link_.TxHeader, link_.RxHeader, 4);
      link_.EmitHexHeader(ZACK);
      return OfferStep::Wait;
    case ZSKIP:
      skipped_ = true;
      LastStatus = status::kSkipFile;
      engine_.ReportProgress(false, false);
      LastStatus = 0;
      return OfferStep::Done;
    case ZRPOS:
      if (!ValidPosition(link_.RxPosition)) {
        ++engine_.TotalErrors;
        return OfferStep::Resend;
      }
      MoveTo(link_.RxPosition);
      StartedAt(link_.RxPosition);
      engine_.StartOffset = link_.RxPosition;
      engine_.ReportProgress(false, false);
      SendFileData();
      return OfferStep::Done;
    case ZCAN:
    case ZABORT:
      engine_.ReportError(ecode::kCancelRequested);
      return OfferStep::Done;
    case ZFIN:
      engine_.ReportError(Reported(ecode::kUnexpectedChar));
      return OfferStep::Done;
    default: return OfferStep::Rebuild;
  }
}

void ZmodemSender::SendFileData() {
  bool new_frame = true;
  int silences = 0;
  for (;;) {
    if (new_frame) {
      FrameStarting();
      link_.ClearNoise();
      window_count_ = 0;
      SetPosition(link_.TxHeader, static_cast<uint32_t>(engine_.FilePos));
      link_.EmitBinaryHeader(ZDATA);
      if (LastStatus != 0) return;
      engine_.ReportProgress(false, false);
      new_frame = false;
    }
    if (engine_.UserAbortRequested()) return;
    uint16_t count = ZmodemLink::kDataSize;
    const bool at_end = engine_.ReadSendBlock(link_.DataBuffer.get(), count);
    if (LastStatus != 0) return;
    link_.SubpacketLength = count;
    window_count_ += count;
    const bool window_full = (ReceiverBufferSize != 0 && window_count_ >= ReceiverBufferSize) ||
                             (error_window_ != 0 && window_count_ >= error_window_);
    uint8_t end = ZCRCG;
    if (at_end) {
      end = ZCRCE;
    } else if (link_.Noise() > 3 || window_full) {
      end = ZCRCW;
    }
    link_.SendBlock(link_.DataBuffer.get(), count, static_cast<char>(end));
    if (LastStatus != 0) return;
    engine_.FilePos += count;
    engine_.BytesSoFar += count;
    engine_.BytesToGo = std::max<int64_t>(0, engine_.BytesToGo - count);
    engine_.ElapsedTicks = TicksSince(engine_.TransferTimer);
    engine_.ReportProgress(false, false);
    if (end == ZCRCW) {
      if (!AwaitWindowReply(silences)) return;
      new_frame = true;  // after a ZACK too: the receiver waits for a header
      continue;
    }
    const Reply interrupt = CheckForInterrupt();
    if (interrupt == Reply::Stop) return;
    if (interrupt == Reply::Reposition) {
      new_frame = true;
      continue;
    }
    if (end == ZCRCG) continue;
    if (EndFile() == Reply::Stop) return;
    new_frame = true;
  }
}

bool ZmodemSender::AwaitWindowReply(int& silences) {
  if (!AwaitSentOrAnswer()) return false;
  const Reply r = HandleReply(false, error_window_ != 0 ? kWindowReplyWait : 0);
  if (r == Reply::Stop) return false;
  if (r == Reply::Silent) {
    if (++silences > engine_.StartRetries) {
      engine_.ReportError(ecode::kTimeout);
      return false;
    }
  } else {
    silences = 0;
  }
  if (r == Reply::Acknowledged && error_window_ != 0) {
    error_window_ *= 2;
    if (error_window_ > kLargestErrorWindow) error_window_ = 0;
  }
  return true;
}

ZmodemSender::Reply ZmodemSender::CheckForInterrupt() {
  // The receiver interrupts with a header; anything else is noise.
  while (link_.InputWaiting() > 0) {
    if (engine_.UserAbortRequested()) return Reply::Stop;
    uint8_t c = 0;
    if (!link_.GetByte(c, 1)) break;
    if (c == kCan || c == kZpad || c == kZpad8) {
      link_.PushBack(c);
      return HandleReply(false, kWindowReplyWait, true);
    }
    link_.CountNoise();
  }
  return Reply::Silent;
}

ZmodemSender::Reply ZmodemSender::EndFile() {
  int eof_tries = 0;
  for (;;) {
    if (engine_.UserAbortRequested()) return Reply::Stop;
    if (++eof_tries > engine_.StartRetries) {
      engine_.ReportError(ecode::kTooManyErrors);
      return Reply::Stop;
    }
    SetPosition(link_.TxHeader, static_cast<uint32_t>(engine_.FilePos));
    link_.EmitBinaryHeader(ZEOF);
    if (LastStatus != 0) return Reply::Stop;
    eof_sent_ = true;
    if (!AwaitSentOrAnswer()) return Reply::Stop;
    const Reply r = HandleReply(true);
    if (r == Reply::Stop || r == Reply::Reposition) return r;
  }
}

bool ZmodemSender::AwaitSentOrAnswer() {
  TickTimer stall;
  StartTimer(stall, engine_.OutputWait);
  uint16_t seen = engine_.Port->OutputCount();
  LastStatus = 0;
  while (seen != 0 && link_.InputWaiting() == 0) {
    if (engine_.UserAbortRequested()) return false;
    if (engine_.Port->WaitEnded(stall)) {
      // Flow control can hold the output for good.
      if (IsUserAbort(LastStatus)) {
        engine_.AbortTransfer();
      } else {
        engine_.ReportError(Reported(ecode::kTimeout));
      }
      return false;
    }
    const uint16_t now = engine_.Port->OutputCount();
    if (now != seen) StartTimer(stall, engine_.OutputWait);
    seen = now;
  }
  return true;
}

bool ZmodemSender::ValidPosition(uint32_t pos) const { return int64_t{pos} <= engine_.FileSize; }

bool ZmodemSender::RepeatedReposition(uint32_t pos) {
  if (int64_t{pos} != frame_at_ || !SlowLine()) return false;
  return platform::MonotonicNanoseconds() < frame_arrives_ns_;
}

void ZmodemSender::DropQueuedRepeats(uint32_t pos) {
  uint8_t data[4];
  SetPosition(data, pos);
  uint8_t repeat[24];
  const std::size_t n = BuildHexHeader(ZRPOS, data, repeat);
  while (link_.DropIfNext(repeat, n)) {
  }
}

bool ZmodemSender::SlowLine() const { return bytes_per_ns_ > 0 && bytes_per_ns_ <= kSlowLineBytesPerNs; }

void ZmodemSender::AdvanceLineClock() {
  // What was sent since the last look went out then, behind what was queued.
  const int64_t now = platform::MonotonicNanoseconds();
  if (bytes_per_ns_ > 0 && engine_.FilePos > clock_pos_) {
    line_clear_ns_ = std::max(line_clear_ns_, clock_ns_) +
                     static_cast<int64_t>(static_cast<double>(engine_.FilePos - clock_pos_) / bytes_per_ns_);
  }
  clock_pos_ = engine_.FilePos;
  clock_ns_ = now;
}

void ZmodemSender::AcknowledgedFrame() {
  // The whole frame crossed since it started: at most the line's pace, and
  // close to it when nothing was queued ahead of it.
  const int64_t took = platform::MonotonicNanoseconds() - frame_started_ns_;
  if (frame_at_ >= 0 && engine_.FilePos > frame_at_ && took > 0) {
    bytes_per_ns_ = std::max(bytes_per_ns_, static_cast<double>(engine_.FilePos - frame_at_) / static_cast<double>(took));
  }
}

void ZmodemSender::FrameStarting() {
  AdvanceLineClock();
  frame_at_ = engine_.FilePos;
  frame_started_ns_ = clock_ns_;
  frame_arrives_ns_ = 0;
  if (SlowLine()) {
    const int64_t eta = std::max(line_clear_ns_, clock_ns_) + static_cast<int64_t>(kHeaderBytes / bytes_per_ns_);
    frame_arrives_ns_ = std::min(eta, clock_ns_ + kLongestRepeatGuardNs);
  }
}

void ZmodemSender::StartedAt(uint32_t pos) {
  // The receiver's good data since the last new start, over the time it
  // took. Pauses only make it look slower: the fastest seen is the line's.
  // The host's clock: a tick is far too coarse for a fast line.
  const int64_t now = platform::MonotonicNanoseconds();
  if (reposition_at_ != kNoPosition && pos > reposition_at_ && now > repositioned_ns_) {
    bytes_per_ns_ = std::max(bytes_per_ns_, static_cast<double>(pos - reposition_at_) / static_cast<double>(now - repositioned_ns_));
  }
  reposition_at_ = pos;
  repositioned_ns_ = now;
}

ZmodemSender::Reply ZmodemSender::HandleReply(bool at_end, uint16_t wait, bool streaming) {
  int errors = 0;
  for (;;) {
    if (engine_.UserAbortRequested()) return Reply::Stop;
    link_.AwaitHeader(wait);
    if (IsCancel(LastStatus) || IsUserAbort(LastStatus)) return Reply::Stop;
    if (wait != 0 && IsTimeout(LastStatus)) {
      LastStatus = 0;
      return Reply::Silent;
    }
    if (LastStatus != 0) {
      // After ZEOF the answer is asked for again rather than waited for;
      // while streaming, a damaged header is noise: the receiver waits for
      // data, and asks again if it meant something.
      if (at_end || streaming) {
        LastStatus = 0;
        return Reply::Silent;
      }
      if (++errors > engine_.StartRetries) return Reply::Stop;
      continue;
    }
    switch (link_.RxFrameType) {
      case ZCAN:
      case ZABORT:
        engine_.Port->ClearOutput();
        engine_.ReportError(ecode::kCancelRequested);
        return Reply::Stop;
      case ZFIN:
        // The receiver ended the batch with the file unfinished.
        engine_.ReportError(Reported(ecode::kUnexpectedChar));
        return Reply::Stop;
      case ZRPOS:
        if (!ValidPosition(link_.RxPosition)) break;
        if (RepeatedReposition(link_.RxPosition)) {
          // Sent before our answer to the first reached the receiver: the
          // data it asks for is already on its way.
          LastStatus = 0;
          if (streaming) return Reply::Silent;
          continue;
        }
        AdvanceLineClock();
        StartedAt(link_.RxPosition);
        MoveTo(link_.RxPosition);
        error_window_ = error_window_ == 0 ? kFirstErrorWindow
                                           : std::max<uint32_t>(ZmodemLink::kDataSize, error_window_ / 2);
        engine_.Port->ClearOutput();  // what is not on the line yet is out of date
        if (SlowLine()) DropQueuedRepeats(link_.RxPosition);
        if (bytes_per_ns_ > 0) {
          const int64_t left = static_cast<int64_t>(kUnflushableBytes / bytes_per_ns_);
          line_clear_ns_ = std::min(line_clear_ns_, clock_ns_ + left);
        }
        LastStatus = 0;
        return Reply::Reposition;
      case ZACK:
        AcknowledgedFrame();
        LastStatus = 0;
        return Reply::Acknowledged;
      case ZSKIP:
        skipped_ = true;
        LastStatus = 0;
        return Reply::Stop;
      case ZRINIT:
        // Mid-file, before any ZEOF, it is a stray answer to an earlier
        // ZRQINIT. After one, the receiver has the file whole and waits for
        // the next: what we resend meanwhile is not wanted.
        if (!at_end && !eof_sent_) break;
        if (!at_end) engine_.Port->ClearOutput();
        LastStatus = 0;
        return Reply::Stop;
      case ZCHALLENGE:
        std::memcpy(link_.TxHeader, link_.RxHeader, 4);
        link_.EmitHexHeader(ZACK);
        continue;
      default:
        std::memset(link_.TxHeader, 0, 4);
        link_.EmitBinaryHeader(ZNAK);
        break;
    }
    if (++errors > engine_.StartRetries) {
      engine_.ReportError(ecode::kTooManyErrors);
      return Reply::Stop;
    }
  }
}

void ZmodemSender::FinishSend() {
  std::memset(link_.TxHeader, 0, 4);
  link_.EmitHexHeader(ZFIN);
  if (LastStatus != 0) return;
  for (int i = 0; i < kFinishReads; ++i) {
    link_.AwaitHeader(kFinishWait);
    if (LastStatus != 0) return;
    if (link_.RxFrameType == ZRINIT) continue;  // a late repeat of the last answer
    if (link_.RxFrameType == ZFIN) {
      link_.Put(reinterpret_cast<const uint8_t*>("OO"), 2);
      engine_.Port->WaitOutputSent(engine_.OutputWait);
    }
    link_.GiveBackInput();
    return;
  }
}

}  // namespace talvern
