#include "transfer/ymodem_engine.h"

#include <algorithm>
#include <cstring>

#include "transfer/header_fields.h"

namespace talvern {

using namespace xmodem_char;

namespace {

// How long the end-of-batch header waits for its ACK: a receiver answers a
// block it has at once.
constexpr uint8_t kBatchEndWait = 36;

}  // namespace

YmodemEngine::YmodemEngine(CommPort& port, bool use_1k, bool use_stream, uint16_t options)
    : XmodemEngine(port, use_1k, use_stream, options) {
  OneK = use_1k;
  StreamMode = use_stream;
  BatchCapable = true;
  EotRepeats = 0;
  ExistingFileRule = existing_file::kRename;
  ProtocolType = StreamMode ? Protocol::YmodemG : Protocol::Ymodem;
  if (StreamMode) {
    MaxBlockErrors = 0;
    TurnaroundMs = 0;
  }
}

uint16_t YmodemEngine::BuildHeader(uint8_t* header, const std::string& name) {
  std::string sent = name;
  if (!(Options & transfer_option::kSendWithPath)) {
    const auto slash = sent.find_last_of('/');
    if (slash != std::string::npos) sent = sent.substr(slash + 1);
  }
  std::string text = sent;
  text.push_back('\0');
  text += std::to_string(FileSize);
  if (FileDate != 0) {
    const int64_t seconds = DosTimeToUnix(static_cast<uint32_t>(FileDate));
    // The mode follows the date so receivers do not make files 0600;
    // receivers that read only name and size stop before it.
    uint32_t mode = 0;
    if (seconds > 0) {
      text += ' ';
      text += OctalText(static_cast<uint64_t>(seconds));
      if (platform::DosGetMode(WorkFile, mode) == 0 && mode != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " %o", mode);
        text += buf;
      }
    }
  }
  const std::size_t n = std::min<std::size_t>(text.size(), 1024);
  std::memcpy(header, text.data(), n);
  return n < 128 ? 128 : 1024;
}

void YmodemEngine::SendFiles() {
  ForgetReceiver();
  SendPrologue();
  ResetCounters();
  LastStatus = ecode::kHandshake;
  OpenProgress();
  std::string name;
  if (!NextFile(name)) {
    CloseProgress();
    Epilogue();
    return;
  }
  uint8_t header[1024];
  bool header_sent = false;
  // A later file that cannot be sent fails the run once the batch is closed.
  ErrorCode batch_error = 0;
  for (;;) {
    PathName = name;
    std::memset(header, 0, sizeof header);
    OpenSendFile();
    if (LastStatus != 0) {
      batch_error = LastStatus;
      break;
    }
    const int64_t size = FileSize;
    const uint16_t length = BuildHeader(header, name);
    SetOneK(length == 1024);
    FileSize = BlockLen;
    BytesToGo = BlockLen;
    BytesSoFar = 0;
    ElapsedTicks = 0;
    PathName.clear();
    HeaderBlockNum = 0;
    const uint8_t depth = ProgressDepth;
    SendBlock(header, BlockLen, ' ');
    CloseProgressTo(depth);
    if (LastStatus != 0) {
      CloseSendFile();
      CloseProgressTo(0);
      Epilogue();
      return;
    }
    header_sent = true;
    BytesSoFar = 0;
    ElapsedTicks = 0;
    PathName = name;
    FileSize = size;
    BytesToGo = size;
    SetOneK(true);
    HeaderBlockNum = 1;
    SendOneFile();
    if (LastStatus != 0) {
      CloseProgressTo(0);
      Epilogue();
      return;
    }
    if (!NextFile(name)) {
      if (BaseCode(LastStatus) != ecode::kNoMatchingFiles) batch_error = LastStatus;
      LastStatus = 0;
      break;
    }
  }
  if (header_sent) {
    std::memset(header, 0, 128);
    HeaderBlockNum = 0;
    SetOneK(false);
    PathName.clear();
    const uint8_t depth = ProgressDepth;
    // Every file is in and acknowledged; the empty header only closes the
    // batch. rb acknowledges it at once and exits, and its exit may flush
    // that ACK off its pty: a short silence after the header is the end, a
    // request for it again gets one more try, and only then does a failure
    // count.
    const uint8_t saved_errors = MaxBlockErrors;
    const uint8_t saved_wait = BlockWait;
    MaxBlockErrors = 1;
    BlockWait = std::min(BlockWait, kBatchEndWait);
    silence_acknowledges_ = true;
    SendBlock(header, 128, ' ');
    silence_acknowledges_ = false;
    BlockWait = saved_wait;
    MaxBlockErrors = saved_errors;
    CloseProgressTo(depth);
    const ErrorCode closing = BaseCode(LastStatus);
    if (closing == ecode::kTimeout || closing == ecode::kTooManyErrors || closing == ecode::kLineDropped) {
      LastStatus = 0;
    }
  }
  if (batch_error != 0 && (LastStatus == 0 || !header_sent)) LastStatus = batch_error;
  CloseProgressTo(0);
  Epilogue();
}

bool YmodemEngine::TakeHeader(const uint8_t* header, uint16_t length) {
  const uint8_t* end = header + length;
  const uint8_t* nul = std::find(header, end, uint8_t{0});
  if (nul == end) {
    // The sender cut the name to fit the block: what is left is not the
    // file's name.
    ReportError(ecode::kNameNotEnded);
    return false;
  }
  const std::string sent(reinterpret_cast<const char*>(header), static_cast<std::size_t>(nul - header));
  if (!TakeReceivedName(sent)) return false;

  const uint8_t* p = nul + 1;
  auto field = [&]() {
    std::string f;
    while (p < end && *p != 0 && *p != ' ' && f.size() < 255) f.push_back(static_cast<char>(*p++));
    return f;
  };
  const std::string size_text = field();
  int64_t size = 0;
  if (!ParseDecimal(size_text, size)) size = 0;  // unknown: no fix-up
  FileSize = size;
  BytesToGo = size;
  announced_size_ = size;
  announced_date_ = 0;
  if (p < end && *p == ' ') {
    ++p;
    const std::string date_text = field();
    int64_t seconds = 0;
    const bool parsed = ParseOctal(date_text, seconds);
    const uint32_t packed = parsed && seconds > 0 ? UnixToDosTime(seconds) : 0;
    if (packed != 0) {
      announced_date_ = packed;
    } else if (!StripNumberField(date_text).empty()) {
      // Outside what a file date can hold (1980..2107): the file keeps the
      // time of its writing.
      ReportError(Reported(ecode::kBadDate));
      ReportProgress(false, false);
    }
  }
  LastStatus = 0;
  return true;
}

void YmodemEngine::ReceiveFiles() {
  ReceivePrologue();
  ResetCounters();
  LastStatus = ecode::kHandshake;
  OpenProgress();
  uint8_t header[1024];
  bool file_done = false;
  for (;;) {
    FileSize = BytesToGo = BytesSoFar = 0;
    ElapsedTicks = 0;
    BlockNum = 0;
    PathName.clear();
    ResetFileFlags();
    std::memset(header, 0, sizeof header);
    uint8_t reply = StartRequestChar();
    SetOneK(false);
    uint16_t count = 0;
    HeaderBlockNum = 0;
    const uint8_t depth = ProgressDepth;
    // sb empties its queues as it exits, which on a pty throws its
    // end-of-batch header away: after a complete file, a line that stays
    // silent through a whole header wait has no sender on it any more. One
    // that answers with anything keeps the retries.
    end_on_silence_ = file_done;
    ended_in_silence_ = false;
    // A repeated block (our ACK was lost) comes back with count 0.
    do {
      ReceiveBlock(header, count, reply);
    } while (LastStatus == 0 && count == 0);
    end_on_silence_ = false;
    CloseProgressTo(depth);
    // A streaming sb sends the empty header and exits without a reply: a
    // sender that ended in success between files has ended the batch.
    if (LastStatus != 0 && file_done && LineDropped() && Port->FarEndSucceeded()) LastStatus = 0;
    if (LastStatus != 0 && ended_in_silence_) {
      // The window closes with the note; the batch is complete.
      ReportError(Reported(ecode::kNoBatchEnd));
      CloseProgressTo(0);
      LastStatus = 0;
      Epilogue();
      return;
    }
    if (LastStatus != 0) {
      CloseProgressTo(0);
      Epilogue();
      return;
    }
    // An empty name ends the batch; senders leave other bytes behind it.
    if (header[0] == 0) {
      if (!StreamMode) Port->WriteChar(kAck);
      LastStatus = 0;
      CloseProgressTo(0);
      Epilogue();
      return;
    }
    if (!TakeHeader(header, count)) {
      const ErrorCode code = LastStatus;
      SendCancel();
      LastStatus = code;
      if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
      CloseProgressTo(0);
      Epilogue();
      return;
    }
    if (!StreamMode) Port->WriteChar(kAck);
    BytesSoFar = 0;
    ElapsedTicks = 0;
    CheckType = Check::Crc16;
    SetOneK(true);
    HeaderBlockNum = 1;
    ReceiveOneFile();
    file_done = true;
    if (LastStatus != 0) {
      CloseProgressTo(0);
      Epilogue();
      return;
    }
  }
}

}  // namespace talvern
