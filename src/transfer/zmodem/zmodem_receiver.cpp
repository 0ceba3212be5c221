// The receiving side: the batch, the file information, the management rules
// and the per-file data phase.
#include <algorithm>
#include <cstring>

#include "platform/dos/dos_errors.h"
#include "transfer/header_fields.h"
#include "transfer/zmodem/zmodem_engine.h"

namespace talvern {

using namespace zmodem;

namespace {

constexpr int kErrorBudget = 20;
// Garbage hunts in a row that a resynchronisation may take: the data still
// in flight when the sender hears our ZRPOS is no fault of its own.
constexpr int kGarbageRuns = 64;
// The sender answers our ZFIN with "OO" at once; one that exits right
// after it may flush it away, and a late one only shows on the terminal.
constexpr uint16_t kFinishWait = 4;

bool IsEnd(ErrorCode s) { return s >= status::kGotCrcE && s <= status::kGotCrcG; }

}  // namespace

void ZmodemEngine::ReceiveFiles() {
  ReceivePrologue();
  auto finish = [&] { EndBatch(); };
  if (!BeginBatch()) return finish();
  escapes_.Build(false);
  AwaitFileHeader(ZRINIT);
  if (LastStatus != 0) return finish();
  while (RxFrameType != ZFIN && RxFrameType != ZCOMPL) {
    ReceiveOneFile();
    if (LastStatus != 0 && LastStatus != ecode::kEndOfFile) return finish();
    const bool skipped = RxFrameType == ZSKIP;
    AwaitFileHeader(skipped ? ZSKIP : ZRINIT);
    if (LastStatus != 0) {
      if (IsUserAbort(LastStatus)) {
        AbortTransfer();
      } else if (!IsCancel(LastStatus)) {
        const ErrorCode code = LastStatus;
        SendCancel();  // a sender still there must not wait for us
        LastStatus = code;
      }
      return finish();
    }
  }
  FinishReceive();
  LastStatus = 0;
  finish();
}

void ZmodemEngine::AwaitFileHeader(uint8_t first_type) {
  std::memset(DataBuffer.get(), 0, kDataSize);
  const uint16_t saved_wait = CharWait;
  for (int attempt = 0; attempt < StartRetries; ++attempt) {
    if (UserAbortRequested()) return;
    std::memset(TxHeader, 0, 4);
    TxHeader[ZF0] = CANFDX | CANOVIO | CANBRK | CANFC32;
    EmitHexHeader(attempt == 0 ? first_type : uint8_t{ZRINIT});
    if (LastStatus != 0) return;
    CharWait = StartWait;
    AwaitHeader();
    CharWait = saved_wait;
    if (BaseCode(LastStatus) == ecode::kCancelRequested || IsUserAbort(LastStatus)) return;
    if (LastStatus != 0) {
      ++TotalErrors;
      ReportProgress(false, false);
      continue;
    }
    uint16_t length = kDataSize;
    uint8_t unused = 0;
    switch (RxFrameType) {
      case ZFILE:
        ConversionOption = RxHeader[ZF0];
        TransportOption = RxHeader[ZF2];
        if (!OverrideManagement) {
          ManagementOption = RxHeader[ZF1];
          if ((ManagementOption & 7) == 0) ManagementOption = static_cast<uint8_t>(ManagementOption | ZMPROT);
        }
        ReceiveBlock(DataBuffer.get(), length, unused);
        if (LastStatus == status::kGotCrcW) {
          LastStatus = 0;
          return;
        }
        if (IsUserAbort(LastStatus) || BaseCode(LastStatus) == ecode::kCancelRequested) return;
        EmitHexHeader(ZNAK);
        break;
      case ZSINIT:
        ReceiveBlock(DataBuffer.get(), length, unused);
        ReportProgress(false, false);
        if (LastStatus == status::kGotCrcW) {
          std::memset(AttentionString, 0, sizeof AttentionString);
          std::memcpy(AttentionString, DataBuffer.get(), std::min<std::size_t>(SubpacketLength, 31));
          EmitHexHeader(ZACK);
        } else if (BaseCode(LastStatus) == ecode::kCancelRequested || IsUserAbort(LastStatus)) {
          return;
        } else {
          EmitHexHeader(ZNAK);
        }
        break;
      case ZFREECNT: {
        int64_t free_bytes = 0;
        platform::DosFreeSpace(ReceiveDir, free_bytes);
        SetPosition(TxHeader, static_cast<uint32_t>(std::clamp<int64_t>(free_bytes, 0, 0xFFFFFFFF)));
        EmitHexHeader(ZACK);
        break;
      }
      case ZCOMMAND:
        EmitHexHeader(ZNAK);  // commands from the line are never run
        break;
      case ZCOMPL:
      case ZFIN:
        LastStatus = 0;
        ReportProgress(false, false);
        return;
      default:
        break;
    }
    ReportProgress(false, false);
  }
  CharWait = saved_wait;
  ReportError(Reported(status::kNoHandshake));
}

bool ZmodemEngine::ParseFileInfo() {
  const uint8_t* p = DataBuffer.get();
  const uint8_t* end = p + std::min<std::size_t>(SubpacketLength, kDataSize);
  const uint8_t* nul = std::find(p, std::min(end, p + 254), uint8_t{0});
  const std::string sent(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p));
  p = nul < end ? nul + 1 : end;
  auto field = [&]() {
    std::string f;
    while (p < end && *p != 0 && *p != ' ' && f.size() < 255) f.push_back(static_cast<char>(*p++));
    if (p < end && *p == ' ') ++p;
    return f;
  };
  int64_t size = 0;
  if (!ParseDecimal(StripNumberField(field()), size)) size = 0;
  int64_t seconds = 0;
  if (!ParseOctal(StripNumberField(field()), seconds) || seconds < 0) seconds = 0;
  FileSize = size;
  BytesToGo = size;
  BytesSoFar = 0;
  FileDate = seconds;  // 0: the file keeps the time of its writing
  return TakeReceivedName(sent);
}

void ZmodemEngine::OpenReceiveFile() {
  FileBuffer.reset(new (std::nothrow) uint8_t[kFileWindowSize]);
  if (!FileBuffer) {
    ReportError(ecode::kInsufficientMemory);
    ReportProgress(false, false);
    return;
  }
  if (AlwaysResume) ConversionOption = static_cast<uint8_t>(ConversionOption | ZCRESUM);
  auto fail = [&](ErrorCode code) {
    if (WorkFile.IsOpen()) platform::DosClose(WorkFile);
    FileBuffer.reset();
    if (code == status::kNoLocalFile || code == status::kNoOverwrite) {
      LastStatus = code;
    } else {
      ReportError(code);
    }
  };
  const bool overwrite = ExistingFileRule == existing_file::kOverwrite;
  const bool beside = ExistingFileRule == existing_file::kFreeName || ExistingFileRule == existing_file::kRename;
  bool exists = false;
  int64_t local_size = 0, local_date = 0;
  uint16_t e = platform::DosOpen(PathName, platform::DosAccess::kRead, WorkFile);
  if (e == 0) {
    exists = true;
    platform::DosFileSize(WorkFile, local_size);
    uint32_t packed = 0;
    platform::DosGetFileTime(WorkFile, packed);
    local_date = DosTimeToUnix(packed);
    platform::DosClose(WorkFile);
  } else if (e != platform::dos_error::kFileNotFound && !beside) {
    return fail(e);  // beside it, whatever the name is stays as it is
  }
  // What exists is replaced or extended only as the user chose for this
  // transfer: resumed when asked (or, allowed to overwrite, when the sender
  // asks), else by the management rule when overwriting is allowed, else
  // kept beside a new file or refused.
  int64_t start = 0;
  bool append = false;
  if (!exists && !overwrite && !beside && HiddenTwinExists()) return fail(status::kNoOverwrite);
  const bool resume = AlwaysResume || (overwrite && (ConversionOption & 3) == ZCRESUM);
  if (exists && resume && FileSize > local_size) {
    start = local_size;
    append = true;
  } else if (exists && !overwrite && !beside) {
    return fail(status::kNoOverwrite);
  } else if (!beside) {
    if ((ManagementOption & ZMSKNOLOC) && !exists) return fail(status::kNoLocalFile);
    if (exists) {
      const bool newer = FileDate > local_date;
      bool refuse = false;
      switch (ManagementOption & 7) {
        case ZMNEWL: refuse = !newer && FileSize <= local_size; break;
        case ZMCRC:
        case ZMNEW: refuse = !newer; break;
        case ZMAPND: append = true; break;
        case ZMDIFF: refuse = FileDate == local_date && FileSize == local_size; break;
        case ZMPROT: refuse = true; break;
        default: break;
      }
      if (refuse) return fail(status::kNoOverwrite);
    }
  }
  if (append) {
    e = platform::DosOpen(PathName, platform::DosAccess::kWrite, WorkFile);
    int64_t at = 0;
    if (e == 0) e = platform::DosFileSize(WorkFile, at);
    if (e == 0) e = platform::DosSeek(WorkFile, at);
  } else if (beside) {
    e = CreateUnderFreeName();
  } else if (overwrite) {
    e = platform::DosCreate(PathName, WorkFile);
  } else {
    e = platform::DosCreateNew(PathName, WorkFile);
    if (e == platform::kDosFileExists) return fail(status::kNoOverwrite);
  }
  if (e != 0) return fail(e);
  FilePos = WindowStart = HighWater = start;
  WindowEnd = start + static_cast<int64_t>(kFileWindowSize);
  FileIsOpen = true;
  LastStatus = 0;
}

void ZmodemEngine::CloseReceiveFile() {
  LastStatus = 0;
  if (!FileIsOpen) return;
  bool failed = FlushReceiveFile();
  const ErrorCode flush_error = LastStatus;
  if (!failed && FileDate > 0) {
    const uint32_t packed = UnixToDosTime(FileDate);
    if (packed != 0) platform::DosSetFileTime(WorkFile, packed);
  }
  const uint16_t e = platform::DosClose(WorkFile);
  FileBuffer.reset();
  FileIsOpen = false;
  if (failed) {
    LastStatus = flush_error;
  } else if (e != 0) {
    ReportError(e);  // a late ENOSPC fails the file
  }
}

bool ZmodemEngine::StoreSubpacket() {
  if (WriteReceiveBlock(DataBuffer.get(), SubpacketLength)) {
    const ErrorCode code = LastStatus;
    CloseReceiveFile();
    SendCancel();
    LastStatus = code;
    return false;
  }
  FilePos += SubpacketLength;
  BytesToGo = std::max<int64_t>(0, BytesToGo - SubpacketLength);
  BytesSoFar += SubpacketLength;
  return true;
}

void ZmodemEngine::ReceiveOneFile() {
  ResetCounters();
  FilePos = 0;
  bool skipped = false;
  LastStatus = 0;
  const bool named = ParseFileInfo();
  ReportProgress(false, false);
  if (LogProc) LogProc(*this, LogCode::ReceiveStarting);
  auto skip = [&] {
    RxFrameType = ZSKIP;
    ReportProgress(false, false);
    LastStatus = 0;
    skipped = true;
  };
  auto log = [&] {
    if (LogProc) {
      LogProc(*this, LastStatus == ecode::kEndOfFile ? LogCode::FileReceived
                     : skipped                       ? LogCode::ReceiveSkipped
                                                     : LogCode::ReceiveFailed);
    }
  };
  if (!named || (AcceptFunc && !AcceptFunc(*this))) {
    skip();
    return log();
  }
  OpenReceiveFile();
  if (LastStatus == status::kNoLocalFile || LastStatus == status::kNoOverwrite) {
    skip();
    return log();
  }
  if (LastStatus != 0) {
    const ErrorCode code = LastStatus;
    SendCancel();
    LastStatus = code;
    return log();
  }
  StartTimer(TransferTimer, 0);
  int errors_left = kErrorBudget;
  int garbage_runs = 0;
  // One error spent; false when the budget is gone (LastStatus then says
  // why). `counted`: the failed read has counted itself in TotalErrors.
  auto spend = [&](bool counted) {
    if (!counted) ++TotalErrors;
    if (--errors_left > 0) return true;
    ReportError(ecode::kTooManyErrors);
    SendCancel();
    LastStatus = ecode::kTooManyErrors;
    return false;
  };
  enum class Step { AskForData, NextHeader, Data, Done };
  Step step = Step::AskForData;
  while (step != Step::Done) {
    switch (step) {
      case Step::AskForData:
        SetPosition(TxHeader, static_cast<uint32_t>(FilePos));
        EmitHexHeader(ZRPOS);
        BytesToGo = std::max<int64_t>(0, FileSize - FilePos);
        BytesSoFar = FilePos;
        step = LastStatus == 0 ? Step::NextHeader : Step::Done;
        break;
      case Step::NextHeader: {
        AwaitHeader();
        const ErrorCode got = LastStatus;
        if (BaseCode(got) == ecode::kCancelRequested || IsUserAbort(got)) {
          step = Step::Done;
          break;
        }
        if (got == status::kGarbage && ++garbage_runs < kGarbageRuns) break;  // still draining
        garbage_runs = 0;
        if (got != 0) {
          step = spend(BaseCode(got) == ecode::kBadCheck) ? Step::AskForData : Step::Done;
          break;
        }
        switch (RxFrameType) {
          case ZDATA:
            if (RxPosition == static_cast<uint32_t>(FilePos)) {
              step = Step::Data;
            } else if (spend(false)) {
              EmitAttention();
              step = Step::AskForData;
            } else {
              step = Step::Done;
            }
            break;
          case ZNAK:
            ElapsedTicks = TicksSince(TransferTimer);
            ReportProgress(false, false);
            step = spend(false) ? Step::AskForData : Step::Done;
            break;
          case ZFILE: {
            uint16_t length = kDataSize;
            uint8_t unused = 0;
            ReceiveBlock(DataBuffer.get(), length, unused);
            std::memset(DataBuffer.get(), 0, kDataSize);
            step = Step::AskForData;
            break;
          }
          case ZEOF:
            ElapsedTicks = TicksSince(TransferTimer);
            ReportProgress(false, false);
            if (RxPosition == static_cast<uint32_t>(FilePos)) {
              // The file is whole only once its last bytes are on the disk.
              CloseReceiveFile();
              if (LastStatus == 0) {
                LastStatus = ecode::kEndOfFile;
              } else {
                const ErrorCode code = LastStatus;
                SendCancel();
                LastStatus = code;
              }
              step = Step::Done;
            }
            break;
          default:
            if (spend(false)) {
              EmitAttention();
              step = Step::AskForData;
            } else {
              step = Step::Done;
            }
            break;
        }
        break;
      }
      case Step::Data: {
        uint16_t length = kDataSize;
        uint8_t unused = 0;
        ReceiveBlock(DataBuffer.get(), length, unused);
        ElapsedTicks = TicksSince(TransferTimer);
        ReportProgress(false, false);
        const ErrorCode got = LastStatus;
        if (IsEnd(got)) {
          if (!StoreSubpacket()) {
            step = Step::Done;
            break;
          }
          errors_left = kErrorBudget;
          if (got == status::kGotCrcW || got == status::kGotCrcQ) {
            SetPosition(TxHeader, static_cast<uint32_t>(FilePos));
            EmitHexHeader(ZACK);
            if (LastStatus != 0) {
              step = Step::Done;
              break;
            }
          }
          if (got == status::kGotCrcW || got == status::kGotCrcE) step = Step::NextHeader;
        } else if (BaseCode(got) == ecode::kCancelRequested || IsUserAbort(got)) {
          step = Step::Done;
        } else if (spend(true)) {
          EmitAttention();
          step = Step::AskForData;
        } else {
          step = Step::Done;
        }
        break;
      }
      case Step::Done: break;
    }
  }
  const ErrorCode outcome = LastStatus;
  CloseReceiveFile();
  if (LastStatus == 0 || outcome != ecode::kEndOfFile) LastStatus = outcome;
  log();
}

void ZmodemEngine::FinishReceive() {
  SetPosition(TxHeader, static_cast<uint32_t>(FilePos));
  DropInput();
  for (int i = 0; i < 4; ++i) {
    EmitHexHeader(ZFIN);
    Port->WaitOutputSent(OutputWait);
    uint8_t c = 0;
    if (!GetByte(c, kFinishWait)) return;
    if (c == 'O') {
      GetByte(c, kFinishWait);
      DropInput();
      return;
    }
  }
  ReportProgress(false, false);
}

}  // namespace talvern
