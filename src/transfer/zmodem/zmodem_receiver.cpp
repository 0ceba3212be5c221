/*
 * Receives a batch: it offers ZRINIT, takes a ZFILE with its file information, opens or refuses
 * the local file, collects data up to ZEOF, and starts over until ZFIN. Within a file a small
 * state machine moves between asking for data, reading a header and taking subpackets. FilePos
 * ties them together: ZRPOS carries it, data is taken only from a ZDATA at that position, and
 * recovery from damage asks again from there. DataBuffer holds the file information until
 * ParseFileInfo has read it, and file data later. LastStatus carries the outcome, with kEndOfFile
 * for a file received whole.
 */
#include "transfer/zmodem/zmodem_receiver.h"

#include <algorithm>
#include <cstring>

#include "platform/dos/dos_errors.h"
#include "transfer/header_fields.h"
#include "transfer/zmodem/zmodem_engine.h"
#include "transfer/zmodem/zmodem_link.h"

namespace talvern {

using namespace zmodem;

namespace {

// SpendError counts down from this, so the 20th error with no good subpacket in between ends the
// transfer.
constexpr int kErrorBudget = 20;
// Garbage hunts in a row that a resynchronisation may take: the data still
// in flight when the sender hears our ZRPOS is no fault of its own.
constexpr int kGarbageRuns = 64;
// The sender answers our ZFIN with "OO" at once; one that exits right
// after it may flush it away, and a late one only shows on the terminal.
constexpr uint16_t kFinishWait = 4;
// In the attention string these two bytes stand for actions: EmitAttention sends a break for this
// one and pauses 18 ticks, about a second, for the next.
constexpr uint8_t kBreakCommand = 0xDD;
constexpr uint8_t kPauseCommand = 0xDE;

// After ReceiveBlock these codes mean that the check was good, whichever letter ended the
// subpacket.
bool IsEnd(ErrorCode s) { return s >= status::kGotCrcE && s <= status::kGotCrcG; }

}  // namespace

void ZmodemReceiver::ReceiveFiles() {
  engine_.ReceivePrologue();
  // Every way out from here on goes through EndBatch.
  auto finish = [&] { engine_.EndBatch(); };
  if (!engine_.BeginBatch()) return finish();
  link_.Escapes.Build(false);
  AwaitFileHeader(ZRINIT);
  if (LastStatus != 0) return finish();
  while (link_.RxFrameType != ZFIN && link_.RxFrameType != ZCOMPL) {
    ReceiveOneFile();
    // kEndOfFile is a file received and 0 a file skipped; the batch goes on after both.
    if (LastStatus != 0 && LastStatus != ecode::kEndOfFile) return finish();
    // SkipFile leaves ZSKIP in RxFrameType as a message to this loop. It must be read before
    // AwaitFileHeader replaces it; the ZSKIP sent in place of ZRINIT is what refuses the file.
    const bool skipped = link_.RxFrameType == ZSKIP;
    AwaitFileHeader(skipped ? ZSKIP : ZRINIT);
    if (LastStatus != 0) {
      if (IsUserAbort(LastStatus)) {
        engine_.AbortTransfer();
      } else if (!IsCancel(LastStatus)) {
        // SendCancel overwrites LastStatus.
        const ErrorCode code = LastStatus;
        link_.SendCancel();  // a sender still there must not wait for us
        LastStatus = code;
      }
      return finish();
    }
  }
  FinishReceive();
  // The files are already in, so a sender that does not answer ZFIN does not fail the batch.
  LastStatus = 0;
  finish();
}

// Returns with LastStatus 0 and RxFrameType ZFILE, ZFIN or ZCOMPL, or with an error. Each pass
// sends a header and reads one, so a case that breaks out of the switch leads to a new ZRINIT and
// uses up one try.
void ZmodemReceiver::AwaitFileHeader(uint8_t first_type) {
  std::memset(link_.DataBuffer.get(), 0, ZmodemLink::kDataSize);
  const uint16_t saved_wait = link_.CharWait;
  for (int attempt = 0; attempt < engine_.StartRetries; ++attempt) {
    if (engine_.UserAbortRequested()) return;
    // Filled anew on each pass, since a ZFREECNT answer puts a position in the same bytes.
    std::memset(link_.TxHeader, 0, 4);
    link_.TxHeader[ZF0] = CANFDX | CANOVIO | CANBRK | CANFC32;
    // ZSKIP answers one file and goes out once; repeats are ZRINIT.
    link_.EmitHexHeader(attempt == 0 ? first_type : uint8_t{ZRINIT});
    if (LastStatus != 0) return;
    // The longer or shorter start wait covers the header alone; it is undone before a subpacket is
    // read.
    link_.CharWait = engine_.StartWait;
    link_.AwaitHeader();
    link_.CharWait = saved_wait;
    if (BaseCode(LastStatus) == ecode::kCancelRequested || IsUserAbort(LastStatus)) return;
    if (LastStatus != 0) {
      ++engine_.TotalErrors;
      engine_.ReportProgress(false, false);
      continue;
    }
    switch (link_.RxFrameType) {
      case ZFILE:
        // The options are copied now because the next header replaces RxHeader.
        ConversionOption = link_.RxHeader[ZF0];
        TransportOption = link_.RxHeader[ZF2];
        if (!OverrideManagement) {
          ManagementOption = link_.RxHeader[ZF1];
          // A sender that names no rule gets ZMPROT, which refuses to replace an existing file:
          // 0x80 becomes 0x87, with ZMSKNOLOC kept.
          if ((ManagementOption & 7) == 0) ManagementOption = static_cast<uint8_t>(ManagementOption | ZMPROT);
        }
        link_.ReceiveBlock(link_.DataBuffer.get(), ZmodemLink::kDataSize);
        // File information has to end in ZCRCW; with any other end it is answered with ZNAK and
        // awaited again.
        if (LastStatus == status::kGotCrcW) {
          LastStatus = 0;
          return;
        }
        if (IsUserAbort(LastStatus) || BaseCode(LastStatus) == ecode::kCancelRequested) return;
        link_.EmitHexHeader(ZNAK);
        break;
      case ZSINIT:
        link_.ReceiveBlock(link_.DataBuffer.get(), ZmodemLink::kDataSize);
        engine_.ReportProgress(false, false);
        if (LastStatus == status::kGotCrcW) {
          std::memset(AttentionString, 0, sizeof AttentionString);
          // At most 31 bytes are kept. The array is cleared first because EmitAttention runs to
          // the first zero byte, and a short string must not keep the tail of an earlier one.
          std::memcpy(AttentionString, link_.DataBuffer.get(), std::min<std::size_t>(link_.SubpacketLength, 31));
          link_.EmitHexHeader(ZACK);
        } else if (BaseCode(LastStatus) == ecode::kCancelRequested || IsUserAbort(LastStatus)) {
          return;
        } else {
          link_.EmitHexHeader(ZNAK);
        }
        break;
      case ZFREECNT: {
        int64_t free_bytes = 0;
        platform::DosFreeSpace(engine_.ReceiveDir, free_bytes);
        // The answer has 32 bits, so 6 GB free is reported as 0xFFFFFFFF.
        SetPosition(link_.TxHeader, static_cast<uint32_t>(std::clamp<int64_t>(free_bytes, 0, 0xFFFFFFFF)));
        link_.EmitHexHeader(ZACK);
        break;
      }
      case ZCOMMAND:
        link_.EmitHexHeader(ZNAK);  // commands from the line are never run
        break;
      case ZCOMPL:
      case ZFIN:
        LastStatus = 0;
        engine_.ReportProgress(false, false);
        return;
      default:
        break;
    }
    engine_.ReportProgress(false, false);
  }
  link_.CharWait = saved_wait;
  engine_.ReportError(Reported(status::kNoHandshake));
}

// The subpacket is a name, a zero byte, then fields parted by spaces: size in decimal, time in
// octal. "512 144" gives 512 bytes and second 100. A field that cannot be parsed counts as 0, and
// the result tells whether the engine took the name.
bool ZmodemReceiver::ParseFileInfo() {
  const uint8_t* p = link_.DataBuffer.get();
  // Stops at the length received, so cleared or older bytes beyond it are not parsed.
  const uint8_t* end = p + std::min<std::size_t>(link_.SubpacketLength, ZmodemLink::kDataSize);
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
  engine_.FileSize = size;
  engine_.BytesToGo = size;
  engine_.BytesSoFar = 0;
  engine_.FileDate = seconds;  // 0: the file keeps the time of its writing
  return engine_.TakeReceivedName(sent);
}

// Asks the sender with ZCRC for the CRC-32 of the first `length` bytes of its file and compares it
// with ours. An empty local file matches without asking. After three tries without an answer
// LastStatus is 0, so that the caller sees a mismatch; a cancel or abort stays in LastStatus for
// the caller to tell apart.
bool ZmodemReceiver::SamePrefix(int64_t length) {
  if (length <= 0) return true;
  link_.UseCrc32 = true;
  const uint32_t ours = ~engine_.FileCheckValue(engine_.PathName, length);
  if (LastStatus != 0) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SetPosition(link_.TxHeader, static_cast<uint32_t>(length));
    link_.EmitHexHeader(ZCRC);
    if (LastStatus != 0) return false;
    link_.AwaitHeader();
    if (IsCancel(LastStatus) || IsUserAbort(LastStatus)) return false;
    if (LastStatus == 0 && link_.RxFrameType == ZCRC) {
      // Also taken uninverted, as some senders give it.
      return link_.RxPosition == ours || link_.RxPosition == ~ours;
    }
  }
  LastStatus = 0;
  return false;  // a sender that cannot say is not trusted with a resume
}

// Settles whether the file is resumed, extended, replaced, put under another name or refused, and
// only then opens it for writing. LastStatus ends as 0 with the file open, as kNoLocalFile or
// kNoOverwrite for a file to skip, or as an error that ends the batch.
void ZmodemReceiver::OpenReceiveFile() {
  engine_.FileBuffer.reset(new (std::nothrow) uint8_t[kFileWindowSize]);
  if (!engine_.FileBuffer) {
    engine_.ReportError(ecode::kInsufficientMemory);
    engine_.ReportProgress(false, false);
    return;
  }
  if (engine_.AlwaysResume) ConversionOption = static_cast<uint8_t>(ConversionOption | ZCRESUM);
  auto fail = [&](ErrorCode code) {
    if (engine_.WorkFile.IsOpen()) platform::DosClose(engine_.WorkFile);
    engine_.FileBuffer.reset();
    // The two refusals are not reported as errors; ReceiveOneFile turns them into a skip.
    if (code == status::kNoLocalFile || code == status::kNoOverwrite) {
      LastStatus = code;
    } else {
      engine_.ReportError(code);
    }
  };
  const bool overwrite = engine_.ExistingFileRule == existing_file::kOverwrite;
  const uint8_t rule = engine_.ExistingFileRule;
  const bool beside = rule == existing_file::kFreeName || rule == existing_file::kRename;
  bool exists = false;
  int64_t local_size = 0, local_date = 0;
  // Opened only to learn its size and time, and closed again because the way to open it for good
  // is not yet decided.
  uint16_t e = platform::DosOpen(engine_.PathName, platform::DosAccess::kRead, engine_.WorkFile);
  if (e == 0) {
    exists = true;
    platform::DosFileSize(engine_.WorkFile, local_size);
    uint32_t packed = 0;
    platform::DosGetFileTime(engine_.WorkFile, packed);
    local_date = DosTimeToUnix(packed);
    platform::DosClose(engine_.WorkFile);
  } else if (e != platform::dos_error::kFileNotFound && !beside) {
    return fail(e);  // beside it, whatever the name is stays as it is
  }
  // What exists is replaced or extended only as the user chose for this
  // transfer: resumed when asked (or, allowed to overwrite, when the sender
  // asks), else by the management rule when overwriting is allowed, else
  // kept beside a new file or refused.
  int64_t start = 0;
  bool append = false;
  if (!exists && !overwrite && !beside && engine_.HiddenTwinExists()) return fail(status::kNoOverwrite);
  const bool resume = engine_.AlwaysResume || (overwrite && (ConversionOption & 3) == ZCRESUM);
  // SamePrefix exchanges headers with the sender, so the cheap tests come first. A file no longer
  // than ours has nothing to resume and falls through to the branches below.
  if (exists && resume && engine_.FileSize > local_size && !SamePrefix(local_size)) {
    // Another file's start: never continued. Allowed to overwrite, it is
    // received whole; asked only to resume, it is refused.
    if (IsCancel(LastStatus) || IsUserAbort(LastStatus)) return fail(LastStatus);
    if (!overwrite) return fail(status::kNoOverwrite);
  } else if (exists && resume && engine_.FileSize > local_size) {
    // The conditions match the branch above, so SamePrefix has held. With 3000 bytes here of 8000
    // announced, start is 3000 and the first ZRPOS asks for the byte at 3000.
    start = local_size;
    append = true;
  } else if (exists && !overwrite && !beside) {
    return fail(status::kNoOverwrite);
  } else if (!beside) {
    if ((ManagementOption & ZMSKNOLOC) && !exists) return fail(status::kNoLocalFile);
    if (exists) {
      // Equal times do not count as newer.
      const bool newer = engine_.FileDate > local_date;
      bool refuse = false;
      switch (ManagementOption & 7) {
        // Newer or longer is enough: at equal times, 900 bytes announced replace a local 800.
        case ZMNEWL: refuse = !newer && engine_.FileSize <= local_size; break;
        case ZMCRC:
        case ZMNEW: refuse = !newer; break;
        // Unlike a resume, start stays 0: the whole file is asked for, and the write position is
        // set to the end of the old one.
        case ZMAPND: append = true; break;
        case ZMDIFF: refuse = engine_.FileDate == local_date && engine_.FileSize == local_size; break;
        case ZMPROT: refuse = true; break;
        default: break;
      }
      if (refuse) return fail(status::kNoOverwrite);
    }
  }
  if (append) {
    e = platform::DosOpen(engine_.PathName, platform::DosAccess::kWrite, engine_.WorkFile);
    int64_t at = 0;
    if (e == 0) e = platform::DosFileSize(engine_.WorkFile, at);
    if (e == 0) e = platform::DosSeek(engine_.WorkFile, at);
  } else if (beside) {
    e = engine_.CreateUnderFreeName();
  } else if (overwrite) {
    e = platform::DosCreate(engine_.PathName, engine_.WorkFile);
  } else {
    // A name that came into being since the probe above makes this fail, and the file is refused
    // rather than replaced.
    e = platform::DosCreateNew(engine_.PathName, engine_.WorkFile);
    if (e == platform::kDosFileExists) return fail(status::kNoOverwrite);
  }
  if (e != 0) return fail(e);
  // True only when this transfer made a new file; one that was replaced or extended is not marked.
  engine_.created_file_ = !append && (!exists || beside);
  engine_.FilePos = engine_.WindowStart = engine_.HighWater = start;
  engine_.StartOffset = start;
  engine_.WindowEnd = start + static_cast<int64_t>(kFileWindowSize);
  engine_.FileIsOpen = true;
  LastStatus = 0;
}

// Flushes, stamps and closes the file, with the first failure left in LastStatus. A second call
// finds FileIsOpen false and leaves LastStatus at 0, which ReceiveOneFile relies on after
// EndOfFile has closed the file.
void ZmodemReceiver::CloseReceiveFile() {
  LastStatus = 0;
  if (!engine_.FileIsOpen) return;
  // True means failure, here and in WriteReceiveBlock.
  bool failed = engine_.FlushReceiveFile();
  const ErrorCode flush_error = LastStatus;
  if (!failed && engine_.FileDate > 0) {
    // Set after the flush, since a later write would change the time again.
    const uint32_t packed = UnixToDosTime(engine_.FileDate);
    if (packed != 0) platform::DosSetFileTime(engine_.WorkFile, packed);
  }
  // From here on the size is what the file holds, not what was announced.
  if (int64_t size = 0; !failed && platform::DosFileSize(engine_.WorkFile, size) == 0) engine_.FileSize = size;
  const uint16_t e = platform::DosClose(engine_.WorkFile);
  engine_.FileBuffer.reset();
  engine_.FileIsOpen = false;
  if (failed) {
    LastStatus = flush_error;
  } else if (e != 0) {
    engine_.ReportError(e);  // a late ENOSPC fails the file
  }
}

bool ZmodemReceiver::StoreSubpacket() {
  if (engine_.WriteReceiveBlock(link_.DataBuffer.get(), link_.SubpacketLength)) {
    // Both calls below change LastStatus, and the write error is what the caller has to see.
    const ErrorCode code = LastStatus;
    CloseReceiveFile();
    link_.SendCancel();
    LastStatus = code;
    return false;
  }
  // Moves only once the block was taken, so a ZRPOS after an error asks for just what is lacking.
  engine_.FilePos += link_.SubpacketLength;
  // Held at 0 because a sender may send more than it announced.
  engine_.BytesToGo = std::max<int64_t>(0, engine_.BytesToGo - link_.SubpacketLength);
  engine_.BytesSoFar += link_.SubpacketLength;
  return true;
}

void ZmodemReceiver::SkipFile() {
  link_.RxFrameType = ZSKIP;
  engine_.ReportProgress(false, false);
  LastStatus = 0;
  skipped_ = true;
}

// Judges the outcome by LastStatus and skipped_, so both must be final when it is called.
void ZmodemReceiver::LogFile() {
  if (LastStatus != ecode::kEndOfFile && !skipped_) engine_.DropEmptyCreatedFile();
  if (!engine_.LogProc) return;
  engine_.LogProc(engine_, LastStatus == ecode::kEndOfFile ? LogCode::FileReceived
                           : skipped_                      ? LogCode::ReceiveSkipped
                                                           : LogCode::ReceiveFailed);
}

// Takes one error from the budget. `counted` says that TotalErrors already includes it. False
// means the budget is spent and the sender has been sent the cancel, so the caller must stop.
bool ZmodemReceiver::SpendError(bool counted) {
  if (!counted) ++engine_.TotalErrors;
  if (--errors_left_ > 0) return true;
  engine_.ReportError(ecode::kTooManyErrors);
  link_.SendCancel();
  LastStatus = ecode::kTooManyErrors;
  return false;
}

void ZmodemReceiver::ReceiveOneFile() {
  engine_.ResetCounters();
  engine_.FilePos = 0;
  skipped_ = false;
  LastStatus = 0;
  // Parsed before AcceptFunc and LogProc run, so they find the size and date of this file in the
  // engine.
  const bool named = ParseFileInfo();
  engine_.ReportProgress(false, false);
  if (engine_.LogProc) engine_.LogProc(engine_, LogCode::ReceiveStarting);
  if (!named || (engine_.AcceptFunc && !engine_.AcceptFunc(engine_))) {
    SkipFile();
    return LogFile();
  }
  OpenReceiveFile();
  if (LastStatus == status::kNoLocalFile || LastStatus == status::kNoOverwrite) {
    SkipFile();
    return LogFile();
  }
  if (LastStatus != 0) {
    const ErrorCode code = LastStatus;
    link_.SendCancel();
    LastStatus = code;
    return LogFile();
  }
  StartTimer(engine_.TransferTimer, 0);
  errors_left_ = kErrorBudget;
  garbage_runs_ = 0;
  Step step = Step::AskForData;
  while (step != Step::Done) {
    switch (step) {
      case Step::AskForData: step = AskForData(); break;
      case Step::NextHeader: step = NextHeader(); break;
      case Step::Data: step = TakeData(); break;
      case Step::Done: break;
    }
  }
  const ErrorCode outcome = LastStatus;
  CloseReceiveFile();
  // Closing changes LastStatus. An earlier failure wins over a close error; only a file that had
  // ended well can be turned into a failure by it.
  if (LastStatus == 0 || outcome != ecode::kEndOfFile) LastStatus = outcome;
  LogFile();
}

// Serves both the first request and each recovery. The progress counts are worked out again from
// FilePos, which is also right for a resumed file.
ZmodemReceiver::Step ZmodemReceiver::AskForData() {
  SetPosition(link_.TxHeader, static_cast<uint32_t>(engine_.FilePos));
  link_.EmitHexHeader(ZRPOS);
  engine_.BytesToGo = std::max<int64_t>(0, engine_.FileSize - engine_.FilePos);
  engine_.BytesSoFar = engine_.FilePos;
  return LastStatus == 0 ? Step::NextHeader : Step::Done;
}

ZmodemReceiver::Step ZmodemReceiver::NextHeader() {
  link_.AwaitHeader();
  const ErrorCode got = LastStatus;
  if (BaseCode(got) == ecode::kCancelRequested || IsUserAbort(got)) return Step::Done;
  // The first 63 garbage hunts in a row cost nothing, room for some 88,000 bytes of stale data;
  // the 64th is charged as an error.
  if (got == status::kGarbage && ++garbage_runs_ < kGarbageRuns) return Step::NextHeader;  // still draining
  garbage_runs_ = 0;
  // The link counts a CRC mismatch in a header itself, so it is not counted twice.
  if (got != 0) return SpendError(BaseCode(got) == ecode::kBadCheck) ? Step::AskForData : Step::Done;
  switch (link_.RxFrameType) {
    case ZDATA:
      // The wire has 32 bits, so the low 32 bits of FilePos are compared. Data from elsewhere
      // would land in the wrong place; it costs an error and is asked for again.
      if (link_.RxPosition == static_cast<uint32_t>(engine_.FilePos)) return Step::Data;
      break;
    case ZNAK:
      engine_.ElapsedTicks = TicksSince(engine_.TransferTimer);
      engine_.ReportProgress(false, false);
      return SpendError(false) ? Step::AskForData : Step::Done;
    case ZFILE:
      // The sender has not acted on our ZRPOS and offers the file again. Its information is read
      // off the line and wiped, what was parsed before stands, and ZRPOS is repeated at no cost to
      // the budget.
      link_.ReceiveBlock(link_.DataBuffer.get(), ZmodemLink::kDataSize);
      std::memset(link_.DataBuffer.get(), 0, ZmodemLink::kDataSize);
      return Step::AskForData;
    case ZEOF:
      return EndOfFile();
    default: break;
  }
  if (!SpendError(false)) return Step::Done;
  // Sent ahead of the ZRPOS to interrupt a sender that is still streaming.
  EmitAttention();
  return Step::AskForData;
}

ZmodemReceiver::Step ZmodemReceiver::EndOfFile() {
  engine_.ElapsedTicks = TicksSince(engine_.TransferTimer);
  engine_.ReportProgress(false, false);
  // A ZEOF elsewhere went out before the sender heard our last ZRPOS.
  if (link_.RxPosition != static_cast<uint32_t>(engine_.FilePos)) return Step::NextHeader;
  // The file is whole only once its last bytes are on the disk.
  CloseReceiveFile();
  if (LastStatus == 0) {
    // ZEOF gets no answer here; the ZRINIT from AwaitFileHeader is the answer, and so goes out
    // only after the file was closed without error.
    LastStatus = ecode::kEndOfFile;
  } else {
    const ErrorCode code = LastStatus;
    link_.SendCancel();
    LastStatus = code;
  }
  return Step::Done;
}

ZmodemReceiver::Step ZmodemReceiver::TakeData() {
  link_.ReceiveBlock(link_.DataBuffer.get(), ZmodemLink::kDataSize);
  engine_.ElapsedTicks = TicksSince(engine_.TransferTimer);
  engine_.ReportProgress(false, false);
  const ErrorCode got = LastStatus;
  if (IsEnd(got)) {
    if (!StoreSubpacket()) return Step::Done;
    // Progress restores the whole budget, so scattered errors do not add up over a long file.
    errors_left_ = kErrorBudget;
    // These two ends ask for an answer, and the ZACK names the position reached.
    if (got == status::kGotCrcW || got == status::kGotCrcQ) {
      SetPosition(link_.TxHeader, static_cast<uint32_t>(engine_.FilePos));
      link_.EmitHexHeader(ZACK);
      if (LastStatus != 0) return Step::Done;
    }
    // ZCRCW and ZCRCE close the frame, so a header comes next; after ZCRCQ and ZCRCG another
    // subpacket follows at once.
    return got == status::kGotCrcW || got == status::kGotCrcE ? Step::NextHeader : Step::Data;
  }
  if (BaseCode(got) == ecode::kCancelRequested || IsUserAbort(got)) return Step::Done;
  if (!SpendError(true)) return Step::Done;
  EmitAttention();
  return Step::AskForData;
}

// Plays the string the sender gave in its ZSINIT. An empty one sends nothing.
void ZmodemReceiver::EmitAttention() {
  LastStatus = 0;
  for (std::size_t i = 0; i < sizeof AttentionString && AttentionString[i] != 0; ++i) {
    const uint8_t b = AttentionString[i];
    if (b == kBreakCommand) {
      engine_.Port->SendBreakSignal();
    } else if (b == kPauseCommand) {
      TickTimer t;
      StartTimer(t, 18);
      while (!TimerDone(t)) platform::ReleaseTimeSlice();
    } else {
      link_.Put(&b, 1);
    }
    if (LastStatus != 0) return;
  }
}

void ZmodemReceiver::FinishReceive() {
  SetPosition(link_.TxHeader, static_cast<uint32_t>(engine_.FilePos));
  // Older input must go before the ZFIN, or it would be taken for the reply.
  link_.DropInput();
  for (int i = 0; i < 4; ++i) {
    link_.EmitHexHeader(ZFIN);
    // The wait for the reply is only 4 ticks, so it must not start while the ZFIN is still queued.
    engine_.Port->WaitOutputSent(engine_.OutputWait);
    uint8_t c = 0;
    if (!link_.GetByte(c, kFinishWait)) return;
    if (c == 'O') {
      // The second 'O' is taken when it comes; any other byte belongs to the far end's text and is
      // put back.
      if (link_.GetByte(c, kFinishWait) && c != 'O') link_.PushBack(c);
      link_.GiveBackInput();
      return;
    }
    // A pad or flow control suggests that the sender is still sending headers, so ZFIN is
    // repeated, four times in all.
    if (c != kZpad && c != kXon && c != kXoff) {
      // No answer but the far end's own words: the sender has gone.
      link_.PushBack(c);
      link_.GiveBackInput();
      return;
    }
  }
  engine_.ReportProgress(false, false);
}

}  // namespace talvern
