#include "transfer/xmodem_engine.h"

#include <algorithm>
#include <cstring>

#include "transfer/peer_cancel_watch.h"

namespace talvern {

using namespace xmodem_char;

namespace {

constexpr uint8_t kCancelSequence[] = {kCan, kCan, kCan, kBs, kBs, kBs};
// A sender that has heard the cancel falls silent; the rest of its block
// comes without gaps this long.
constexpr uint16_t kCancelQuietTicks = 3;
constexpr uint16_t kQuietTicks = 18;  // about a second
constexpr int32_t kStreamDropTicks = 1092;  // about a minute
// Inside a block the sender sends without pause: a character that has not
// come within a second was lost, and waiting longer only delays the NAK.
// The long wait is for a block's start and for the reply to one.
constexpr uint8_t kCharWait = 18;
// Noise between blocks; a 1K block whose start was lost reads as 1028
// characters of it, and must not use the allowance up on its own.
constexpr int kGarbageLimit = 1000 + 1029;
// Where the line cannot show a receiver's flushes, a start request is
// answered after this pause: it outlasts the gap between lrzsz's request
// and its flush on a busy host.
constexpr uint16_t kAfterRequestMs = 20;
// Where it can, how long a reply waits for the flush behind it before the
// receiver is taken for one that keeps its input.
constexpr uint16_t kFlushWaitTicks = 2;
// After the ACK of a block that went again after a silence: how long the
// line must stay quiet before the next block, so answers to copies that a
// held line delivered late are not taken for that block's.
constexpr uint16_t kLateReplyQuiet = 36;

// Our receiver's start requests come behind this mark: it never empties its
// input after asking, so a sender of ours answers at once on any line.
// Other senders pass it over as they pass a receiver's messages, and a shell
// that reads it shows nothing.
constexpr uint8_t kKeepsInputMark[] = {0x00, 0x00};
constexpr uint16_t kMarkSeen = 0x0000;  // its two bytes, the last passed over

// What a receiver says to a sender. Anything else reaching the sender is a
// peer's own messages on its terminal or noise, and is passed over.
bool IsStartRequest(uint8_t c) { return c == kNak || c == kCrcRequest || c == kStreamRequest || c == kCan; }
bool IsBlockReply(uint8_t c) { return c == kAck || c == kNak || c == kCrcRequest || c == kCan; }

}  // namespace

XmodemEngine::XmodemEngine(CommPort& port, bool use_1k, bool use_stream, uint16_t options)
    : TransferProtocol(port, options) {
  OneK = use_1k;
  NeedSenderStart = true;
  ReceiverStart = true;
  BlockWait = 91;
  MaxBlockErrors = kDefaultMaxBlockErrors;
  BlockOverhead = 5;
  TurnaroundMs = 1000;
  StreamMode = use_stream;
  if (StreamMode) {
    OneK = true;
    MaxBlockErrors = 0;
    TurnaroundMs = 0;
  }
  CheckType = Check::Crc16;
  ProtocolType = Protocol::Xmodem;
  SetOneK(OneK);
}

void XmodemEngine::SetOneK(bool on) {
  const bool xmodem_family =
      ProtocolType == Protocol::Xmodem || ProtocolType == Protocol::Xmodem1K || ProtocolType == Protocol::Xmodem1KG ||
      ProtocolType == Protocol::XmodemCRC;
  OneK = on;
  BlockLen = on ? 1024 : 128;
  StartChar = on ? kStx : kSoh;
  if (xmodem_family) {
    ProtocolType = on ? (StreamMode ? Protocol::Xmodem1KG : Protocol::Xmodem1K) : Protocol::Xmodem;
  } else {
    // A streaming batch is YMODEM-G also while its 128-byte headers go.
    ProtocolType = StreamMode ? Protocol::YmodemG : Protocol::Ymodem;
  }
}

void XmodemEngine::SendFiles() {
  ForgetReceiver();
  SendPrologue();
  ResetCounters();
  OpenProgress();
  if (NextFile(PathName)) SendOneFile();
  CloseProgress();
  Epilogue();
}

void XmodemEngine::ReceiveFiles() {
  ReceivePrologue();
  ReceiveOneFile();
  Epilogue();
}

void XmodemEngine::UpdateBlockCheck(uint8_t c) {
  if (CheckType == Check::Crc16) {
    CheckValue = UpdateCrc16(c, static_cast<uint16_t>(CheckValue));
  } else {
    CheckValue = UpdateSum(c, static_cast<uint8_t>(CheckValue)) & 0xFF;
  }
}

uint16_t XmodemEngine::FinishBlockCheck(uint8_t* out) {
  if (CheckType == Check::Crc16) {
    UpdateBlockCheck(0);
    UpdateBlockCheck(0);
    out[0] = static_cast<uint8_t>(CheckValue >> 8);
    out[1] = static_cast<uint8_t>(CheckValue);
    return 2;
  }
  out[0] = static_cast<uint8_t>(CheckValue);
  return 1;
}

void XmodemEngine::SendBlockCheck() {
  uint8_t check[2];
  const uint16_t n = FinishBlockCheck(check);
  for (uint16_t i = 0; i < n; ++i) Port->WriteChar(check[i]);
}

bool XmodemEngine::BlockCheckOk() {
  check_timed_out_ = false;
  uint8_t got[2] = {0, 0};
  const uint16_t width = CheckType == Check::Crc16 ? 2 : 1;
  if (width == 2) {
    UpdateBlockCheck(0);
    UpdateBlockCheck(0);
  }
  for (uint16_t i = 0; i < width; ++i) {
    Port->ReadCharWait(got[i], CharWait());
    if (IsUserAbort(LastStatus)) {
      AbortTransfer();
      return false;
    }
    if (IsTimeout(LastStatus)) {
      check_timed_out_ = true;
      return false;
    }
  }
  LastStatus = 0;
  if (width == 2) return got[0] == static_cast<uint8_t>(CheckValue >> 8) && got[1] == static_cast<uint8_t>(CheckValue);
  return got[0] == static_cast<uint8_t>(CheckValue);
}

void XmodemEngine::SendCancel() {
  // Output still queued means a block was cut short: the receiver reads our
  // CANs as the rest of it. Enough of them complete the block and leave CANs
  // where it looks for the next header.
  const bool cut = Port->OutputCount() > 0;
  Port->ClearOutput();
  LastStatus = 0;
  uint16_t written = 0;
  if (cut) {
    uint8_t fill[1024 + 5];
    std::fill(fill, fill + sizeof fill, kCan);
    Port->WriteBlockDirect(fill, static_cast<uint16_t>(BlockLen + 5), written);
  }
  LastStatus = 0;
  Port->WriteBlockDirect(kCancelSequence, sizeof kCancelSequence, written);
  LastStatus = 0;
  TickTimer timer;
  StartTimer(timer, 36);
  while (LastStatus == 0 && Port->OutputCount() > 0 && !Port->WaitEnded(timer)) {
  }
  // Receiving, the block in flight is dropped until the sender's own cancel
  // or a quiet line ends it, never longer than a block takes to arrive:
  // what the far end says once it has stopped is for the screen. Sending,
  // the receiver's reply to the block our CANs completed is waited for.
  int32_t purge = CharsPerSec ? (BlockLen / CharsPerSec) * 18 : 0;
  if (purge == 0) purge = 9;
  StartTimer(timer, purge);
  TickTimer quiet;
  StartTimer(quiet, kCancelQuietTicks);
  // A streaming sender may not read its input at all (sb on a line that is
  // no terminal does not): it goes on to its file's end and waits there for
  // the EOT's answer. All of that is the cancelled transfer's, so a known
  // size bounds it by the rest of the file with the blocks' framing.
  // A minute at most, though: on a slow line a big file's rest would hold
  // the terminal for hours, and a screenful of its garbage is the lesser harm.
  const bool streamed_in = StreamMode && data_started_ && !cut && BytesToGo > 0;
  int64_t stream_left = BytesToGo / 128 * (128 + 5) + 2 * (1024 + 5);
  TickTimer stream_cap;
  StartTimer(stream_cap, kStreamDropTicks);
  PeerCancelWatch watch;
  bool answered = false;
  while ((streamed_in ? stream_left > 0 && !TimerDone(stream_cap) : !TimerDone(timer)) &&
         (cut || !TimerDone(quiet))) {
    uint8_t c = 0;
    if (Port->InputCount() == 0) {
      platform::ReleaseTimeSlice();
      continue;
    }
    Port->PeekAhead(c, 1);
    if (watch.Feed(c)) break;
    Port->ReadChar(c);
    --stream_left;
    answered = answered || c != kCan;
    StartTimer(quiet, kCancelQuietTicks);
  }
  // A reply that crossed the cancel means the peer may have swallowed it
  // with the end of a block: say it once more. A peer that cancelled too
  // has heard us.
  if (answered && !watch.Seen()) {
    LastStatus = 0;
    Port->WriteBlockDirect(kCancelSequence, sizeof kCancelSequence, written);
    StartTimer(timer, 36);
    LastStatus = 0;
    while (LastStatus == 0 && Port->OutputCount() > 0 && !Port->WaitEnded(timer)) {
    }
    if (streamed_in) DropPeerCancel();
  }
  LastStatus = ecode::kCancelRequested;
}

void XmodemEngine::DropPeerCancel() {
  // A sender that hears this cancel answers with its own. One that waits for
  // its EOT's ACK (sb takes CANs there for a bad reply) gets a CAN for each
  // EOT until its retries run out. Only those are dropped; whatever else
  // comes is for the screen.
  TickTimer limit;
  StartTimer(limit, kQuietTicks);
  PeerCancelWatch watch;
  while (!TimerDone(limit)) {
    uint8_t c = 0;
    if (Port->InputCount() == 0) {
      platform::ReleaseTimeSlice();
      continue;
    }
    Port->PeekAhead(c, 1);
    if (c == kEot && !watch.Seen()) {
      Port->ReadChar(c);
      LastStatus = 0;
      Port->WriteChar(kCan);
      StartTimer(limit, kQuietTicks);
      continue;
    }
    if (watch.Feed(c) || (!watch.Seen() && c != kCan)) break;
    Port->ReadChar(c);
  }
}

uint8_t XmodemEngine::StartRequestChar() {
  if (StreamMode) return kStreamRequest;
  return CheckType == Check::Crc16 ? kCrcRequest : kNak;
}

void XmodemEngine::ResetFileFlags() {
  NeedSenderStart = true;
  ReceiverStart = true;
}

void XmodemEngine::SendReply(uint8_t c) {
  if (StreamMode && c == kAck) return;
  if (!data_started_ && (c == kCrcRequest || c == kStreamRequest)) {
    uint8_t request[sizeof kKeepsInputMark + 1];
    std::memcpy(request, kKeepsInputMark, sizeof kKeepsInputMark);
    request[sizeof kKeepsInputMark] = c;
    uint16_t written = 0;
    Port->WriteBlockDirect(request, sizeof request, written);
    return;
  }
  Port->WriteChar(c);
}

// --- Sender ----------------------------------------------------------------

bool XmodemEngine::NoReply() {
  if (IsUserAbort(LastStatus)) {
    AbortTransfer();
    return true;
  }
  CountError();
  ReportProgress(false, false);
  return false;
}

bool XmodemEngine::ReadReply(uint8_t& c, uint16_t ticks, bool (*wanted)(uint8_t)) {
  TickTimer timer;
  StartTimer(timer, ticks);
  for (;;) {
    const int32_t left = ticks - TicksSince(timer);
    Port->ReadCharWait(c, static_cast<uint16_t>(std::max<int32_t>(left, 1)));
    // A time-out, an abort, or a character damaged on the line: none of
    // them is a reply.
    if (LastStatus != 0) return false;
    if (wanted(c)) return true;
    passed_ = static_cast<uint16_t>(passed_ << 8 | c);
    if (TimerDone(timer)) {
      LastStatus = ecode::kTimeout;
      return false;
    }
  }
}

bool XmodemEngine::ReadStartRequest() {
  uint8_t c = 0;
  if (!ReadReply(c, StartWait, IsStartRequest)) return NoReply();
  if ((c == kCrcRequest || c == kStreamRequest) && passed_ == kMarkSeen) receiver_keeps_input_ = true;
  switch (c) {
    case kCan:
      ReportError(ecode::kInitCanceled);
      return true;
    case kNak:
    case kCrcRequest:
      // Only "G" streams: a receiver that asks otherwise acknowledges blocks.
      CheckType = c == kNak ? Check::Checksum : Check::Crc16;
      if (StreamMode) {
        StreamMode = false;
        MaxBlockErrors = kDefaultMaxBlockErrors;
        if (ProtocolType == Protocol::Xmodem1KG) ProtocolType = Protocol::Xmodem1K;
        if (ProtocolType == Protocol::YmodemG) ProtocolType = Protocol::Ymodem;
      }
      if (c == kCrcRequest && ProtocolType == Protocol::Xmodem) ProtocolType = Protocol::XmodemCRC;
      return true;
    default:  // kStreamRequest
      StreamMode = true;
      CheckType = Check::Crc16;
      return true;
  }
}

void XmodemEngine::DropBeforeNewestStartRequest() {
  uint16_t newest = 0;
  for (uint16_t at = Port->InputCount(); at > 0 && newest == 0; --at) {
    uint8_t c = 0;
    Port->PeekAhead(c, at);
    if (LastStatus == 0 && IsStartRequest(c)) newest = at;
  }
  passed_ = 0xFFFF;
  for (uint16_t n = newest; n > 1; --n) {
    uint8_t c;
    Port->ReadChar(c);
    passed_ = static_cast<uint16_t>(passed_ << 8 | c);
  }
  LastStatus = ecode::kHandshake;
}

void XmodemEngine::SenderHandshake() {
  ResetCounters();
  BlockNum = InitialBlockNum();
  LastStatus = ecode::kHandshake;
  OpenProgress();
  // A receiver may have asked more than once, or right behind other replies
  // (ACK ACK "C" after an EOT): its newest request is the one to answer.
  // Only what stands before that request goes; whatever came after it (rx
  // and rb write their messages to the same terminal) must not take the
  // request with it, or the sender waits for the next one, seconds away.
  DropBeforeNewestStartRequest();
  stream_cans_ = 0;
  for (uint8_t attempt = 0; attempt < StartRetries; ++attempt) {
    if (UserAbortRequested()) return;
    if (ReadStartRequest()) {
      if (LastStatus == 0) {
        if (!AwaitReceiverFlush(true)) {
          AbortTransfer();
          return;
        }
        StartTimer(TransferTimer, 1);
      }
      return;
    }
  }
}

bool XmodemEngine::AwaitReceiverFlush(bool start_request) {
  if (receiver_keeps_input_) return true;
  const std::optional<bool> flushed = Port->FarInputFlushed();
  if (!flushed) {
    if (start_request) DelayMilliseconds(kAfterRequestMs);
    return true;
  }
  if (*flushed) {
    receiver_flushes_ = true;
    return true;
  }
  if (receiver_flushes_ == false) return true;
  TickTimer timer;
  StartTimer(timer, kFlushWaitTicks);
  const ErrorCode status = LastStatus;
  for (;;) {
    if (Port->FarInputFlushed().value_or(true)) {
      receiver_flushes_ = true;
      break;
    }
    if (Port->WaitEnded(timer)) {
      if (IsUserAbort(LastStatus)) return false;
      // Not one that empties its input after a reply (ours, a boot
      // loader's): answer at once from now on, until a flush says otherwise.
      receiver_flushes_ = false;
      break;
    }
  }
  LastStatus = status;
  return true;
}

bool XmodemEngine::StartSender() {
  const uint8_t depth = ProgressDepth;
  LastStatus = ecode::kHandshake;
  SenderHandshake();
  if (LastStatus != 0) {
    CloseProgressTo(depth);
    return false;
  }
  NeedSenderStart = false;
  return true;
}

void XmodemEngine::CloseProgressTo(uint8_t depth) {
  while (ProgressDepth > depth) CloseProgress();
}

void XmodemEngine::SendBlock(const uint8_t* block, uint16_t, char) {
  if (NeedSenderStart && !StartSender()) return;
  BlockErrors = 0;
  late_replies_ = false;
  uint16_t offset = 0;
  uint16_t left = BlockLen;
  for (;;) {
    if (BlockErrors > MaxBlockErrors) {
      if (OneK && BlockLen == 1024) {
        BlockLen = 128;
        StartChar = kSoh;
        BlockErrors = 0;
      } else {
        SendCancel();
        ReportError(ecode::kTooManyErrors);
        CloseProgress();
        return;
      }
    }
    if (UserAbortRequested()) return;
    const uint16_t needed = static_cast<uint16_t>(BlockLen + 5);
    if (Port->OutputRoom() < needed) {
      LastStatus = 0;
      if (!WaitForRoom(needed, OutputWait)) {
        if (IsUserAbort(LastStatus)) {
          AbortTransfer();
        } else {
          ReportError(ecode::kBufferFull);
          CloseProgress();
        }
        return;
      }
    }
    // The whole block in one write: the transmitter is started once.
    const uint8_t n = static_cast<uint8_t>(BlockNum);
    uint8_t frame[3 + 1024 + 2] = {StartChar, n, static_cast<uint8_t>(255 - n)};
    std::memcpy(frame + 3, block + offset, BlockLen);
    uint16_t size = static_cast<uint16_t>(3 + BlockLen);
    if (CheckType == Check::Crc16) {
      // The CRC of the whole block at once: it lies on the way from the
      // reply to the next block.
      const uint16_t crc = Crc16Of(block + offset, BlockLen);
      CheckValue = crc;  // as the byte-wise check leaves it
      frame[size++] = static_cast<uint8_t>(crc >> 8);
      frame[size++] = static_cast<uint8_t>(crc);
    } else {
      CheckValue = 0;
      for (uint16_t i = 0; i < BlockLen; ++i) UpdateBlockCheck(block[offset + i]);
      size = static_cast<uint16_t>(size + FinishBlockCheck(frame + size));
    }
    uint16_t written = 0;
    Port->WriteBlockDirect(frame, size, written);
    if (LastStatus != 0) {
      ReportError(ecode::kBufferFull);
      CloseProgress();
      return;
    }
    if (AwaitBlockReply(left, offset)) return;
    ReportProgress(false, false);
  }
}

bool XmodemEngine::AwaitBlockReply(uint16_t& left, uint16_t& offset) {
  if (StreamMode) {
    CountDelivered(BlockLen);
    ReportProgress(false, false);
    // Two CANs in a row anywhere in what the receiver sent stop the stream.
    while (Port->HasInput()) {
      uint8_t c;
      Port->ReadChar(c);
      stream_cans_ = c == kCan ? static_cast<uint8_t>(stream_cans_ + 1) : 0;
      if (stream_cans_ >= 2) {
        ReportError(ecode::kCancelRequested);
        CloseProgress();
        return true;
      }
    }
    LastStatus = 0;
    return true;
  }
  Port->WaitOutputSent(1092);
  if (IsUserAbort(LastStatus)) {
    AbortTransfer();
    return true;
  }
  uint8_t c = 0;
  if (!ReadReply(c, BlockWait, IsBlockReply)) {
    if (IsTimeout(LastStatus) && silence_acknowledges_) {
      LastStatus = 0;
      return true;
    }
    if (IsTimeout(LastStatus)) late_replies_ = true;
    return NoReply();
  }
  if (c != kCan && !AwaitReceiverFlush(false)) {
    AbortTransfer();
    return true;
  }
  if (c == kAck) {
    if (late_replies_) {
      late_replies_ = false;
      PurgeUntilQuiet(kLateReplyQuiet);
    }
    left = static_cast<uint16_t>(left - BlockLen);
    offset = static_cast<uint16_t>(offset + BlockLen);
    CountDelivered(BlockLen);
    ReportProgress(false, false);  // every good block, the window decides when to draw
    return left == 0;
  }
  if (c == kCan) {
    NeedSenderStart = true;
    ReportError(ecode::kCancelRequested);
    CloseProgress();
    return true;
  }
  CountError();
  ReportProgress(false, false);
  return false;
}

void XmodemEngine::SendEndOfFile() {
  LastStatus = 0;
  // An empty file still waits for the receiver to ask before its EOT.
  if (NeedSenderStart && !StartSender()) return;
  LastStatus = 0;
  BlockErrors = 0;
  int naks = 0;
  BlockNum = static_cast<uint16_t>(BlockNum - 1);
  // A streamed file may still be on its way through buffers far larger than
  // the UART's (a pty, an SSH session): the EOT queues behind it, so its ACK
  // may take longer than one wait. Wait again rather than give up; a second
  // EOT would only reach the receiver as it asks for the next file.
  const uint8_t limit = StreamMode ? kDefaultMaxBlockErrors : MaxBlockErrors;
  bool send_eot = true;
  for (;;) {
    if (BlockErrors > limit) {
      ReportError(ecode::kTimeout);
      CloseProgress();
      return;
    }
    if (send_eot) {
      Port->WriteChar(kEot);
      if (LastStatus != 0) {
        CloseProgress();
        return;
      }
    }
    send_eot = true;
    uint8_t c = 0;
    if (!ReadReply(c, StartWait, IsBlockReply)) {
      if (IsUserAbort(LastStatus)) {
        if (LineDropped() && Port->FarEndSucceeded()) {
          // rx on a pty flushes its output as it exits, which can take its
          // last ACK with it; its exit status says it kept the file.
          LastStatus = 0;
          NeedSenderStart = true;
          CloseProgress();
        } else if (LineDropped()) {
          // The receiver may not have closed the file: never "complete".
          ReportError(ecode::kHungUpBeforeEndAck);
          NeedSenderStart = true;
          CloseProgress();
        } else {
          AbortTransfer();
        }
        return;
      }
      CountError();
      ReportProgress(false, false);
      send_eot = !StreamMode;
      continue;
    }
    if (c == kAck) {
      NeedSenderStart = true;
      CloseProgress();
      return;
    }
    if (c == kCan) {
      ReportError(ecode::kCancelRequested);
      NeedSenderStart = true;
      CloseProgress();
      return;
    }
    if (c == kNak && ++naks <= 2) {
      if (!AwaitReceiverFlush(false)) {
        AbortTransfer();
        return;
      }
      continue;
    }
    CountError();
    ReportProgress(false, false);
  }
}

// --- Receiver --------------------------------------------------------------

uint8_t XmodemEngine::CharWait() const { return std::min(BlockWait, kCharWait); }

bool XmodemEngine::QuietAfterEot() {
  uint8_t c = 0;
  Port->ReadCharWait(c, CharWait());
  if (!IsTimeout(LastStatus)) return false;
  LastStatus = 0;
  return true;
}

bool XmodemEngine::ReadBlockBytes(uint8_t* out, uint16_t n) {
  uint16_t got = 0;
  while (got < n) {
    const uint16_t waiting = Port->InputCount();
    if (waiting > 0) {
      uint16_t received = 0;
      Port->ReadBlockDirect(out + got, std::min<uint16_t>(waiting, static_cast<uint16_t>(n - got)), received,
                            CharSet{});
      got = static_cast<uint16_t>(got + received);
      if (received == 0) return false;
      continue;
    }
    Port->ReadCharWait(out[got], CharWait());
    if (LastStatus != 0 && (IsTimeout(LastStatus) || IsUserAbort(LastStatus))) return false;
    ++got;
  }
  LastStatus = 0;
  return true;
}

void XmodemEngine::GiveUpBlock(uint8_t& reply) {
  // After a time-out the line has been quiet for a character's wait already.
  const bool quiet = IsTimeout(LastStatus);
  CountError();
  if (!quiet) PurgeUntilQuiet(kQuietTicks);
  reply = kNak;
  ReportProgress(false, false);
}

void XmodemEngine::EndReceive(ErrorCode code, bool cancel, uint8_t& reply) {
  if (cancel) SendCancel();
  reply = kCan;
  ReportError(code);
  CloseProgress();
  ReceiverStart = true;
}

void XmodemEngine::StartReceiving() {
  ResetCounters();
  OpenProgress();
  LastStatus = ecode::kHandshake;
  BlockNum = InitialBlockNum();
  ReportProgress(false, false);
  Port->ClearInput();
  ReceiverStart = false;
  data_started_ = false;
  duplicates_ = 0;
  last_good_len_ = 0;
}

void XmodemEngine::ReceiveBlock(uint8_t* block, uint16_t& count, uint8_t& reply) {
  LastStatus = 0;
  count = 0;
  bool first = false;
  if (ReceiverStart) {
    StartReceiving();
    first = true;
  }
  BlockRead read;
  BlockErrors = 0;
  for (;;) {  // one attempt at a block
    if (BlockErrors > MaxBlockErrors) {
      EndReceive(ecode::kTooManyErrors, true, reply);
      return;
    }
    if (!AwaitBlockStart(read, reply)) return;
    if (first) {
      StartTimer(TransferTimer, 1);
      first = false;
    }
    uint8_t number = 0;
    const BodyRead body = ReadBlockBody(block, number, reply);
    if (body == BodyRead::kAborted) return;
    if (body == BodyRead::kGood) {
      TakeBlock(number, count, reply);
      return;
    }
  }
}

bool XmodemEngine::AwaitBlockStart(BlockRead& read, uint8_t& reply) {
  read.eots = 0;
  read.cans = 0;
  read.send_reply = true;
  read.after_garbage = false;
  for (;;) {
    if (read.send_reply) {
      if (UserAbortRequested()) return false;
      SendReply(reply);
      ReportProgress(false, false);
    }
    read.send_reply = true;
    // Right after noise the wait is short: a sender whose block start we
    // missed waits for a reply now, and would otherwise wait its whole
    // time-out.
    const uint16_t wait = read.after_garbage ? CharWait() : StartWait;
    read.after_garbage = false;
    uint8_t c = 0;
    Port->ReadCharWait(c, wait);
    if (IsUserAbort(LastStatus)) {
      AbortTransfer();
      return false;
    }
    StartStep step = StartStep::kNext;
    if (IsTimeout(LastStatus) && end_on_silence_ && !read.heard) {
      ended_in_silence_ = true;
      EndReceive(ecode::kTimeout, false, reply);
      return false;
    }
    if (IsTimeout(LastStatus)) {
      NoBlockStart(read, reply);
    } else {
      LastStatus = 0;
      read.heard = true;
      step = TakeStartChar(c, read, reply);
    }
    if (step == StartStep::kBlock) return true;
    if (step == StartStep::kEnded || BudgetSpent(read, reply)) return false;
  }
}

void XmodemEngine::NoBlockStart(BlockRead& read, uint8_t& reply) {
  if (read.eots > 0) {
    ++read.eots;
  } else if (read.cans > 0) {
    ++read.cans;
  }
  // Every wait that brought no block counts, also one that heard only noise
  // (an echoing line answers each request with itself), so a line that
  // never sends a block cannot keep us here for ever.
  ++read.timeouts;
  // The CRC-to-checksum fallback only makes sense before any data.
  if (read.eots == 0 && read.cans == 0 && read.timeouts >= 3 && CheckType == Check::Crc16 && !data_started_ &&
      !StreamMode) {
    CheckType = Check::Checksum;
    reply = kNak;
    BlockErrors = 0;
    read.timeouts = 0;
  } else {
    CountError();
  }
  // After data a repeated ACK would acknowledge a block never seen.
  if (data_started_) reply = kNak;
  ReportProgress(false, false);
}

XmodemEngine::StartStep XmodemEngine::TakeStartChar(uint8_t c, BlockRead& read, uint8_t& reply) {
  switch (c) {
    case kSoh:
    case kStx: BlockLen = c == kSoh ? 128 : 1024; return StartStep::kBlock;
    case kEot: return TakeEot(read, reply);
    case kCan:
      read.eots = 0;
      ++read.cans;
      if (read.cans <= 2) {
        // A NAK now; the reply owed for the block stays for the next.
        Port->WriteChar(kNak);
        read.send_reply = false;
      }
      return StartStep::kNext;
    default:
      ReportError(Reported(ecode::kUnexpectedChar));
      LastStatus = 0;
      read.eots = 0;
      read.cans = 0;
      ++read.garbage;
      read.after_garbage = true;
      if (read.garbage < kGarbageLimit) read.send_reply = false;
      return StartStep::kNext;
  }
}

XmodemEngine::StartStep XmodemEngine::TakeEot(BlockRead& read, uint8_t& reply) {
  read.cans = 0;
  ++read.eots;
  if (read.eots <= EotRepeats) {
    reply = kNak;
    return StartStep::kNext;
  }
  // An EOT can be a byte of a block whose start was lost: after noise in
  // this wait, or as the number of the block we expect (or of the last one,
  // resent). Only then is the line heard out first; a clean end costs
  // nothing.
  const bool doubtful = read.garbage > 0 || static_cast<uint8_t>(BlockNum) == kEot ||
                        static_cast<uint8_t>(BlockNum - 1) == kEot;
  if (doubtful && !QuietAfterEot()) {
    if (IsUserAbort(LastStatus)) {
      AbortTransfer();
      return StartStep::kEnded;
    }
    // More followed: ending here would keep a cut file.
    read.eots = 0;
    read.garbage += 2;
    read.after_garbage = true;
    read.send_reply = false;
    LastStatus = 0;
    return StartStep::kNext;
  }
  // Everything must be on disk before the sender hears it arrived.
  if (FlushReceiveFile()) {
    EndReceive(LastStatus, true, reply);
    return StartStep::kEnded;
  }
  Port->WriteChar(kAck);
  ReceiverStart = true;
  LastStatus = ecode::kEndOfFile;
  CloseProgress();
  return StartStep::kEnded;
}

bool XmodemEngine::BudgetSpent(const BlockRead& read, uint8_t& reply) {
  if (read.cans > 2) {
    EndReceive(ecode::kCancelRequested, false, reply);
  } else if (read.timeouts >= StartRetries) {
    EndReceive(ecode::kTimeout, true, reply);
  } else if (read.garbage > kGarbageLimit) {
    EndReceive(ecode::kNoValidBlock, true, reply);
  } else {
    return false;
  }
  return true;
}

XmodemEngine::BodyRead XmodemEngine::ReadBlockBody(uint8_t* block, uint8_t& number, uint8_t& reply) {
  reply = kNak;
  uint8_t numbers[2];
  if (!ReadBlockBytes(numbers, 2)) return BodyLost(reply);
  if (numbers[1] != static_cast<uint8_t>(255 - numbers[0])) {
    // The rest of the block is still coming: wait for the line to settle.
    GiveUpBlock(reply);
    return BodyRead::kDamaged;
  }
  if (!ReadBlockBytes(block, BlockLen)) return BodyLost(reply);
  CheckValue = 0;
  for (uint16_t i = 0; i < BlockLen; ++i) UpdateBlockCheck(block[i]);
  const bool good = BlockCheckOk();
  if (BaseCode(LastStatus) == ecode::kCancelRequested) return BodyRead::kAborted;  // user abort
  if (!good) {
    if (check_timed_out_) {
      GiveUpBlock(reply);
    } else {
      CountError();
      Port->ClearInput();
      ReportError(Reported(ecode::kBadCheck));
      LastStatus = 0;
      ReportProgress(false, false);
    }
    return BodyRead::kDamaged;
  }
  number = numbers[0];
  return BodyRead::kGood;
}

XmodemEngine::BodyRead XmodemEngine::BodyLost(uint8_t& reply) {
  if (IsUserAbort(LastStatus)) {
    AbortTransfer();
    return BodyRead::kAborted;
  }
  GiveUpBlock(reply);
  return BodyRead::kDamaged;
}

void XmodemEngine::TakeBlock(uint8_t number, uint16_t& count, uint8_t& reply) {
  const uint8_t expected = static_cast<uint8_t>(BlockNum);
  if (number == static_cast<uint8_t>(expected - 1)) {
    // A repeat answers a lost ACK, and a sender gives up after as many
    // lost ACKs as it has retries: one that repeats itself for ever is
    // not a sender to wait for.
    if (++duplicates_ > std::max(MaxBlockErrors, kDefaultMaxBlockErrors)) {
      EndReceive(ecode::kTooManyErrors, true, reply);
      return;
    }
    // A repeat of another size is a 1K block that a sender which lost our
    // ACK has cut into 128-byte blocks: the ones after it would bring data
    // we have under new numbers. Stop rather than write them.
    if (last_good_len_ != 0 && BlockLen != last_good_len_) {
      EndReceive(ecode::kWrongBlock, true, reply);
      return;
    }
    reply = kAck;
    BlockErrors = 0;
    ReportError(Reported(ecode::kDuplicateBlock));
    ReportProgress(false, false);
    LastStatus = 0;
    count = 0;
    return;
  }
  if (number != expected) {
    EndReceive(ecode::kWrongBlock, true, reply);
    return;
  }
  reply = kAck;
  LastStatus = 0;
  data_started_ = true;
  duplicates_ = 0;
  last_good_len_ = BlockLen;
  CountDelivered(BlockLen);
  BlockErrors = 0;
  ReportProgress(false, false);
  count = BlockLen;
}

void XmodemEngine::CountDelivered(uint16_t length) {
  BytesSoFar += length;
  BytesToGo = std::max<int64_t>(0, BytesToGo - length);
  ++BlockNum;
  ElapsedTicks = TicksSince(TransferTimer);
}

void XmodemEngine::PurgeUntilQuiet(uint16_t quiet) {
  // Bounded so a line that never stops chattering still gets its NAK.
  TickTimer limit;
  StartTimer(limit, 10 * 18);
  for (;;) {
    uint8_t c = 0;
    Port->ReadCharWait(c, quiet);
    if (LastStatus != 0 || TimerDone(limit)) break;
  }
  LastStatus = 0;
}

// --- The per-file loops ----------------------------------------------------

void XmodemEngine::SendOneFile() {
  ResetCounters();
  LastStatus = ecode::kHandshake;
  OpenProgress();
  ResetFileFlags();

  std::unique_ptr<uint8_t[]> block = StartSendFile();
  if (!block) return;
  if (LastStatus == 0) {
    FilePos = 0;
    uint16_t count = BlockLen;
    bool last = false;
    // Later reads of the port overwrite LastStatus; a read error is kept here.
    ErrorCode read_error = 0;
    bool failed = false;
    do {
      last = ReadSendBlock(block.get(), count);
      if (LastStatus != 0) {
        read_error = LastStatus;
        break;
      }
      if (count == 0) {
        last = true;
      } else {
        SendBlock(block.get(), BlockLen, ' ');
        if (LastStatus != 0) {
          Port->ClearOutput();
          failed = true;
          break;
        }
        FilePos += count;
        count = BlockLen;
      }
    } while (!last);

    if (read_error != 0) {
      // The receiver must not take what it has for the whole file.
      SendCancel();
      LastStatus = read_error;
    } else if (!failed) {
      if (!DrainWatchingCancel(2)) {
        if (BaseCode(LastStatus) == ecode::kTimeout) {
          const ErrorCode code = LastStatus;
          SendCancel();
          LastStatus = code;
        }
      } else {
        SendEndOfFile();
        if (LastStatus != 0) {
          const ErrorCode code = LastStatus;
          if (BaseCode(code) != ecode::kCancelRequested) SendCancel();
          LastStatus = code;
        } else {
          LastStatus = ecode::kEndOfFile;
        }
      }
    }
  }
  FinishSentFile();
}

void XmodemEngine::ReceiveOneFile() {
  ResetCounters();
  bool refused = false;
  ResetFileFlags();
  LastStatus = ecode::kHandshake;
  OpenProgress();

  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockBufferSize]);
  if (!block) {
    ReportError(ecode::kInsufficientMemory);
    CloseProgress();
    return;
  }
  if (PathName.empty()) {
    ReportError(ecode::kNoReceiveName);
  } else {
    if (LogProc) LogProc(*this, LogCode::ReceiveStarting);
    if (AcceptFunc && !AcceptFunc(*this)) {
      refused = true;
      SendCancel();
      ReportError(Reported(ecode::kFileRejected));
    } else {
      OpenReceiveFile();
      if (LastStatus != 0) {
        refused = BaseCode(LastStatus) == ecode::kFileExists;
        // The sender is waiting for a start request that will not come.
        const ErrorCode code = LastStatus;
        SendCancel();
        LastStatus = code;
      } else {
        uint8_t reply = StartRequestChar();
        FilePos = 0;
        bool failed = false;
        do {
          uint16_t count = 0;
          ReceiveBlock(block.get(), count, reply);
          if (LastStatus != 0) break;
          failed = WriteReceiveBlock(block.get(), count);
          if (LastStatus == 0) {
            FilePos += count;
          } else {
            const ErrorCode code = LastStatus;
            CloseProgress();
            SendCancel();
            LastStatus = code;
            break;
          }
        } while (!failed);
      }
    }
  }
  FinishReceivedFile(refused);
  CloseProgress();
}

}  // namespace talvern
