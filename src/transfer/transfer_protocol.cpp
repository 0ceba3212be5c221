/*
 * Carries a transfer through everything but the blocks themselves. A prologue notes the carrier
 * and marks the port as in a transfer, and Epilogue takes that mark away. In between, each file
 * passes through a start and a finish step, where LastStatus is the shared verdict: kEndOfFile
 * means success and becomes 0, anything else is logged as failed or skipped. Progress calls nest
 * by ProgressDepth, and the waits watch for the user's abort, the peer's cancel or a stalled line.
 */
#include "transfer/transfer_protocol.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace talvern {
namespace {

constexpr uint8_t kCan = 0x18;

int32_t Clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < 0) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace

std::string_view ProtocolTypeName(ProtocolType type) {
  static constexpr std::string_view kNames[] = {"Xmodem", "XmodemCRC", "Xmodem1K", "Xmodem1KG",
                                                "Ymodem", "YmodemG",   "Zmodem",   "Kermit",
                                                "Ascii",  "UserProt1", "UserProt2", "UserProt3"};
  // The value indexes the table, so the names must stay in the order of the enum.
  const auto i = static_cast<unsigned>(type);
  return i < 12 ? kNames[i] : std::string_view();
}

TransferProtocol::TransferProtocol(CommPort& port, uint16_t options) : Port(&port), Options(options) {
  LastStatus = 0;
  NextNameFunc = [](TransferProtocol& p, std::string& name) { return p.NextFromMask(name); };
  AcceptFunc = [](TransferProtocol&) { return true; };
  const int32_t baud = port.Record ? port.Record->Baud : 0;
  // Ten bits on the line per character (start, eight data, stop): 115200 baud gives 11520. The
  // clamp keeps the 16-bit cast from wrapping.
  CharsPerSec = static_cast<uint16_t>(std::clamp<int32_t>(baud / 10, 0, 65535));
}

TransferProtocol::~TransferProtocol() = default;

void TransferProtocol::InstallProgressProc(StatusProcType proc) { StatusProc = std::move(proc); }
void TransferProtocol::InstallLogProc(LogProcType proc) { LogProc = std::move(proc); }
void TransferProtocol::SetSendMask(std::string_view mask) { SendMask = std::string(mask); }
void TransferProtocol::SetReceiveDir(std::string_view dir) { ReceiveDir = std::string(dir); }

void TransferProtocol::SetReceiveName(std::string_view name) {
  SentName.clear();
  KeptName.clear();
  hidden_twin_.clear();
  // The user's own absolute name is taken as it is.
  if (!name.empty() && name.front() == '/') {
    PathName = std::string(name);
    return;
  }
  PathName = ReceiveDir;
  if (!PathName.empty() && PathName.back() != '/') PathName += '/';
  PathName += name;
}

void TransferProtocol::SetStartTiming(uint16_t wait, uint8_t retries) {
  if (wait != 0) StartWait = wait;
  if (retries != 0) StartRetries = retries;
}

void TransferProtocol::SetLineRate(int32_t baud) {
  CharsPerSec = static_cast<uint16_t>(std::clamp<int32_t>(baud / 10, 0, 65535));
}

std::string TransferProtocol::CurrentFileName() const {
  const auto slash = PathName.find_last_of('/');
  std::string name = slash == std::string::npos ? PathName : PathName.substr(slash + 1);
  if (name.size() > 64) name.resize(64);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

int32_t TransferProtocol::ShownFileSize() const { return Clamp32(FileSize); }

// BytesSoFar includes data still queued in the port, so the queue less its block overhead is taken
// off. With BlockLen 1024, BlockOverhead 5, 2058 bytes queued and BytesSoFar 10240, that is 10240
// - (2058 - 10) = 8192. A queue of one block or less is not deducted.
int32_t TransferProtocol::BytesDone() {
  const int64_t n = Port->OutputCount();
  if (n <= BlockLen || BlockLen == 0) return Clamp32(BytesSoFar);
  const int64_t done = BytesSoFar - (n - (n / BlockLen) * BlockOverhead);
  return done > 0 ? Clamp32(done) : 0;
}

int32_t TransferProtocol::BytesLeft() {
  const int64_t left = FileSize - BytesDone();
  return left > 0 ? Clamp32(left) : 0;
}

uint16_t TransferProtocol::BlockNumber() {
  return BlockLen ? static_cast<uint16_t>(BytesDone() / BlockLen) : 0;
}

// --- Virtual operations with base behaviour --------------------------------

int64_t TransferProtocol::EstimateSeconds(int64_t size) {
  if (size <= 0) return 0;
  // The turnaround pause is counted as characters that could have been sent. At 960 characters a
  // second, 100 ms is 96; with BlockLen 1024 and BlockOverhead 5 the efficiency is 102400 / 1125 =
  // 91 percent, the rate 873, and 87300 bytes take 100 seconds.
  const int64_t allowance = int64_t{TurnaroundMs} * CharsPerSec / 1000;
  const int64_t denominator = int64_t{BlockLen} + BlockOverhead + allowance;
  if (denominator == 0) return 0;
  const int64_t efficiency = int64_t{BlockLen} * 100 / denominator;
  const int64_t rate = int64_t{CharsPerSec} * efficiency / 100;
  return rate == 0 ? 0 : size / rate;
}

bool TransferProtocol::NextFile(std::string& name) { return NextNameFunc ? NextNameFunc(*this, name) : false; }

void TransferProtocol::ReportProgress(bool starting, bool ending) {
  // The callback may change LastStatus, which must not alter the transfer's outcome.
  const ErrorCode saved = LastStatus;
  if (StatusProc) StatusProc(*this, starting, ending);
  LastStatus = saved;
}

// --- Counters, progress brackets, waits ------------------------------------

void TransferProtocol::ResetCounters() {
  // Inside an open progress bracket the file's size may already be set and must survive the reset.
  if (ProgressDepth == 0) {
    FileSize = 0;
    BytesToGo = 0;
  }
  BytesSoFar = 0;
  StartOffset = 0;
  ElapsedTicks = 0;
  BlockErrors = 0;
  BlockNum = 0;
  TotalErrors = 0;
}

void TransferProtocol::OpenProgress() {
  // Read before the increment, so only the outermost bracket reports a start, as only its close
  // reports an end.
  ReportProgress(ProgressDepth == 0, false);
  ++ProgressDepth;
}

void TransferProtocol::CloseProgress() {
  if (ProgressDepth == 0) return;
  --ProgressDepth;
  ReportProgress(false, ProgressDepth == 0);
}

void TransferProtocol::CountError() {
  ++BlockErrors;
  ++TotalErrors;
}

void TransferProtocol::SendPrologue() {
  FirstSearch = true;
  // Without carrier at the start this can stay false, and then LineDropped never ends the
  // transfer.
  carrier_at_start_ = Port->CarrierPresent() || Port->FarEndEnded();
  Port->SetTransferActive(true);
}

void TransferProtocol::ReceivePrologue() {
  carrier_at_start_ = Port->CarrierPresent() || Port->FarEndEnded();
  Port->SetTransferActive(true);
}

bool TransferProtocol::LineDropped() { return carrier_at_start_ && !Port->CarrierPresent(); }

void TransferProtocol::Epilogue() { Port->SetTransferActive(false); }

// The cancel reports its own code, but an earlier error other than a user abort is put back
// afterwards, so the caller learns the real cause.
void TransferProtocol::AbortTransfer() {
  const ErrorCode saved = LastStatus;
  if (LineDropped()) {
    // Nobody is left to hear a cancel.
    ReportError(ecode::kLineDropped);
    CloseProgress();
    return;
  }
  SendCancel();
  ReportError(ecode::kCancelRequested);
  CloseProgress();
  if (BaseCode(saved) != ecode::kUserAbort && saved != 0) LastStatus = saved;
}

bool TransferProtocol::UserAbortRequested() {
  if (!Port->AbortRequested()) return false;
  LastStatus = ecode::kUserAbort;
  AbortTransfer();
  return true;
}

// True once the output has drained; false after a user abort, a cancel from the peer or a stall.
// The stall timer restarts whenever the output count changes, so a slow line may take longer than
// OutputWait in all. Input is read and discarded, and only can_count CANs in a row count as a
// cancel.
bool TransferProtocol::DrainWatchingCancel(uint8_t can_count) {
  uint16_t last = Port->OutputCount();
  uint16_t seen = last;
  TickTimer stall;
  StartTimer(stall, OutputWait);
  uint8_t cans = 0;
  for (;;) {
    const uint16_t now = Port->OutputCount();
    if (now == 0) return true;
    if (now != seen) {
      seen = now;
      StartTimer(stall, OutputWait);
    }
    if (last > now && last - now > BlockLen) {
      ElapsedTicks = TicksSince(TransferTimer);
      ReportProgress(false, false);
      last = now;
    }
    if (UserAbortRequested()) {
      BytesSoFar = BytesDone();
      return false;
    }
    while (Port->HasInput()) {
      uint8_t c = 0;
      Port->ReadChar(c);
      cans = c == kCan ? static_cast<uint8_t>(cans + 1) : 0;
      if (cans >= can_count) {
        Port->ClearOutput();
        ReportError(ecode::kCancelRequested);
        return false;
      }
    }
    // Flow control can hold the output for good; that is a time-out.
    if (TimerDone(stall)) {
      ReportError(ecode::kTimeout);
      return false;
    }
    platform::ReleaseTimeSlice();
  }
}

bool TransferProtocol::WaitForRoom(uint16_t needed, uint16_t ticks) {
  TickTimer timer;
  StartTimer(timer, ticks);
  while (Port->OutputRoom() < needed && !Port->WaitEnded(timer)) {
  }
  // Judged by LastStatus, not by the room found, so it must be 0 on entry or the answer is false.
  return LastStatus == 0;
}

// --- Around the per-file loops ----------------------------------------------

std::unique_ptr<uint8_t[]> TransferProtocol::StartSendFile() {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockBufferSize]);
  if (!block) {
    ReportError(ecode::kInsufficientMemory);
    CloseProgress();
    return nullptr;
  }
  if (LogProc) LogProc(*this, LogCode::TransmitStarting);
  // Set after the log callback, which may leave a code behind. A block returned does not mean an
  // open file: the caller must check LastStatus.
  LastStatus = 0;
  OpenSendFile();
  return block;
}

void TransferProtocol::FinishSentFile() {
  CloseSendFile();
  CloseProgress();
  if (LastStatus == ecode::kEndOfFile) {
    LastStatus = 0;
    if (LogProc) LogProc(*this, LogCode::FileSent);
  } else {
    if (LogProc) LogProc(*this, LogCode::TransmitFailed);
  }
}

void TransferProtocol::FinishReceivedFile(bool refused) {
  // Kept because CloseReceiveFile starts by setting LastStatus to 0. An error from the close
  // replaces only kEndOfFile; a transfer that had already failed keeps its first cause.
  const ErrorCode outcome = LastStatus;
  CloseReceiveFile();
  // A late write error (a full disk found at close) fails the file.
  if (LastStatus == 0 || outcome != ecode::kEndOfFile) LastStatus = outcome;
  if (LastStatus == ecode::kEndOfFile) {
    LastStatus = 0;
    if (LogProc) LogProc(*this, LogCode::FileReceived);
  } else if (refused) {
    if (LogProc) LogProc(*this, LogCode::ReceiveSkipped);
  } else {
    DropEmptyCreatedFile();
    if (LogProc) LogProc(*this, LogCode::ReceiveFailed);
  }
}

}  // namespace talvern
