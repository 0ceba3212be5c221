// The file side of the engines: files to send, received names, and the 8 KB
// window both ways.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/dos/dos_errors.h"
#include "transfer/received_name.h"
#include "transfer/transfer_protocol.h"

namespace talvern {
namespace {

constexpr uint8_t kFindAttributes = 0x2F;
constexpr ErrorCode kFileNotOpen = 103;

}  // namespace

// FirstSearch chooses between starting a search and stepping the one held in Search, so a new
// batch must set it again, as SendPrologue does. kNoMoreFiles is reported as kNoMatchingFiles even
// after earlier calls found files.
bool TransferProtocol::NextFromMask(std::string& name) {
  LastStatus = 0;
  name.clear();
  if (SendMask.empty()) {
    ReportError(ecode::kNoSearchMask);
    return false;
  }
  uint16_t e;
  if (FirstSearch) {
    e = platform::DosFindFirst(SendMask, kFindAttributes, Search);
    FirstSearch = false;
  } else {
    e = platform::DosFindNext(Search);
  }
  if (e != 0) {
    if (e == platform::dos_error::kPathNotFound) {
      ReportError(ecode::kDirNotFound);
    } else if (e == platform::dos_error::kNoMoreFiles) {
      ReportError(ecode::kNoMatchingFiles);
    } else {
      ReportError(e);  // an unreadable directory is a failure, not "no files"
    }
    return false;
  }
  const auto slash = SendMask.find_last_of('/');
  name = slash == std::string::npos ? std::string() : SendMask.substr(0, slash + 1);
  name += Search.Name;
  return true;
}

void TransferProtocol::OpenSendFile() {
  if (FileIsOpen) return;
  if (PathName.empty()) {
    ReportError(ecode::kFileNotFound);
    return;
  }
  FileBuffer.reset(new (std::nothrow) uint8_t[kFileWindowSize]);
  if (!FileBuffer) {
    ReportError(ecode::kInsufficientMemory);
    return;
  }
  // Read-only: a file the user may not change can still be sent.
  uint16_t e = platform::DosOpen(PathName, platform::DosAccess::kRead, WorkFile);
  int64_t size = 0;
  if (e == 0) e = platform::DosFileSize(WorkFile, size);
  if (e != 0) {
    if (WorkFile.IsOpen()) platform::DosClose(WorkFile);
    FileBuffer.reset();
    ReportError(e);
    return;
  }
  FileSize = size;
  BytesToGo = FileSize;
  ReportProgress(false, false);
  uint32_t packed = 0;
  platform::DosGetFileTime(WorkFile, packed);
  FileDate = packed;
  // An empty window: the first block reaches beyond WindowEnd 0 and makes ReadSendBlock fill it.
  // DataEnd needs no reset, as it counts only while EndInWindow is set.
  WindowStart = WindowEnd = HighWater = 0;
  EndInWindow = false;
  FileIsOpen = true;
  LastStatus = 0;
}

// On entry count is the block size wanted, on return the bytes that are file data. True means the
// last block, or an error with count 0. A 1000-byte file in 128-byte blocks ends at FilePos 896
// with count 104 and 24 bytes of padding. One of exactly 8192 bytes returns false for its last
// full block, then true with count 0.
bool TransferProtocol::ReadSendBlock(uint8_t* block, uint16_t& count) {
  LastStatus = 0;
  if (!FileIsOpen) {
    ReportError(kFileNotOpen);
    count = 0;
    return true;
  }
  // Pulling WindowEnd back to FilePos forces a fresh read, for a start in mid-file or a step back.
  // Asking for the last block again leaves FilePos equal to HighWater and needs no read.
  if ((HighWater == 0 && FilePos > 0) || FilePos < HighWater) WindowEnd = FilePos;
  if (FilePos + count > WindowEnd) {
    // What the window holds from FilePos on; past the end of the file it
    // holds padding, which is not kept as more of the file.
    const int64_t held = EndInWindow ? std::min(WindowEnd, DataEnd) : WindowEnd;
    const int64_t keep = std::max<int64_t>(0, held - FilePos);
    // Bytes not yet used move to the front; memmove is needed because the ranges can overlap. With
    // the window at 0 to 8192, FilePos 8000 and count 1024, 192 bytes are kept and 8000 are read
    // from offset 8192.
    if (keep > 0) std::memmove(FileBuffer.get(), FileBuffer.get() + (FilePos - WindowStart), keep);
    std::size_t got = 0;
    uint16_t e = platform::DosSeek(WorkFile, FilePos + keep);
    if (e == 0) e = platform::DosRead(WorkFile, FileBuffer.get() + keep, kFileWindowSize - keep, got);
    if (e != 0) {
      ReportError(e);
      count = 0;
      return true;
    }
    WindowStart = FilePos;
    WindowEnd = FilePos + static_cast<int64_t>(kFileWindowSize);
    // A short read is taken as the end of the file. The rest of the window becomes PadChar, so the
    // last block carries no stale bytes behind its data.
    if (got < kFileWindowSize - keep) {
      DataEnd = FilePos + keep + static_cast<int64_t>(got);
      std::memset(FileBuffer.get() + (DataEnd - WindowStart), PadChar,
                  kFileWindowSize - static_cast<std::size_t>(DataEnd - WindowStart));
      EndInWindow = true;
    } else {
      EndInWindow = false;
    }
  }
  std::memcpy(block, FileBuffer.get() + (FilePos - WindowStart), count);
  HighWater = FilePos;
  if (EndInWindow && FilePos + count >= DataEnd) {
    count = static_cast<uint16_t>(std::max<int64_t>(0, DataEnd - FilePos));
    return true;
  }
  return false;
}

void TransferProtocol::CloseFile() {
  if (WorkFile.IsOpen()) platform::DosClose(WorkFile);
  FileBuffer.reset();
  FileIsOpen = false;
}

void TransferProtocol::CloseSendFile() {
  if (FileIsOpen) CloseFile();
}

// Vets the name, then makes its directories, and sets the new PathName only once all of them
// exist.
bool TransferProtocol::TakeReceivedName(std::string_view sent) {
  SentName.clear();
  KeptName.clear();
  hidden_twin_.clear();
  std::string relative;
  if (!SafeReceivedName(sent, (Options & transfer_option::kKeepReceivedPath) != 0, relative)) {
    PathName.clear();
    ReportError(Reported(ecode::kFileRejected));
    return false;
  }
  std::string dir = ReceiveDir;
  // Directories of a kept path are made one by one, never through a link.
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    std::string part = dir;
    if (!part.empty() && part.back() != '/') part += '/';
    part += relative.substr(0, slash);
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) {
      // lstat looks at the link itself, so a symbolic link fails S_ISDIR even when it points to a
      // directory.
      if (!S_ISDIR(st.st_mode)) {
        ReportError(Reported(ecode::kFileRejected));
        return false;
      }
    } else if (::mkdir(part.c_str(), 0777) != 0) {
      ReportError(platform::DosErrorFromErrno(errno));
      return false;
    }
  }
  PathName = dir;
  if (!PathName.empty() && PathName.back() != '/') PathName += '/';
  PathName += relative;
  // The leaf as sent, when making it visible changed it.
  const std::size_t cut = sent.find_last_of("/\\:");
  const std::string_view leaf = cut == std::string_view::npos ? sent : sent.substr(cut + 1);
  if (!leaf.empty() && leaf[0] == '.') {
    SentName = leaf;
    // Only the leading dot was replaced, so the sent and the stored leaf have the same length:
    // cutting that much off "in/_rc" and adding ".rc" gives "in/.rc".
    hidden_twin_ = PathName.substr(0, PathName.size() - leaf.size()) + std::string(leaf);
  }
  return true;
}

// Tries each name by creating it, not by looking first, so no other process can take it in
// between. With "in/a.txt" and "in/a.txt.1" taken, PathName becomes "in/a.txt.2" and KeptName
// "a.txt". When all 9999 suffixes are taken, kDosFileExists is returned and PathName stays as it
// was.
uint16_t TransferProtocol::CreateUnderFreeName() {
  uint16_t e = platform::DosCreateNew(PathName, WorkFile);
  if (e != platform::kDosFileExists) return e;
  const std::string taken = PathName;
  for (int n = 1; n <= 9999; ++n) {
    const std::string candidate = taken + "." + std::to_string(n);
    e = platform::DosCreateNew(candidate, WorkFile);
    if (e == platform::kDosFileExists) continue;
    if (e != 0) return e;
    const auto slash = taken.find_last_of('/');
    KeptName = slash == std::string::npos ? taken : taken.substr(slash + 1);
    if (SentName.empty()) SentName = KeptName;
    PathName = candidate;
    return 0;
  }
  return e;
}

void TransferProtocol::DropEmptyCreatedFile() {
  // The file must be closed first. Clearing the flag before the check means one create leads to at
  // most one removal.
  if (!created_file_ || PathName.empty() || FileIsOpen) return;
  created_file_ = false;
  struct stat st {};
  if (::lstat(PathName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(PathName.c_str());
}

bool TransferProtocol::HiddenTwinExists() const {
  struct stat st {};
  return !hidden_twin_.empty() && ::lstat(hidden_twin_.c_str(), &st) == 0;
}

void TransferProtocol::OpenReceiveFile() {
  FileBuffer.reset(new (std::nothrow) uint8_t[kFileWindowSize]);
  if (!FileBuffer) {
    ReportError(ecode::kInsufficientMemory);
    CloseProgress();
    return;
  }
  bool renamed = false;
  uint16_t e;
  struct stat before {};
  const bool existed = ::lstat(PathName.c_str(), &before) == 0;
  created_file_ = false;
  if (ExistingFileRule == existing_file::kRefuse && HiddenTwinExists()) {
    e = platform::kDosFileExists;
  } else if (ExistingFileRule == existing_file::kFreeName) {
    e = CreateUnderFreeName();
  } else if (ExistingFileRule == existing_file::kRefuse || ExistingFileRule == existing_file::kRename) {
    // Created exclusively: what exists, a link included, is never replaced.
    e = platform::DosCreateNew(PathName, WorkFile);
    if (e == platform::kDosFileExists && ExistingFileRule == existing_file::kRename) {
      const auto slash = PathName.find_last_of('/');
      const std::size_t first = slash == std::string::npos ? 0 : slash + 1;
      // "in/report.txt" is tried as "in/$eport.txt". If that is taken as well, kDosFileExists
      // remains and the file is refused.
      if (first < PathName.size()) PathName[first] = '$';
      e = platform::DosCreateNew(PathName, WorkFile);
      renamed = true;
    }
  } else {
    e = platform::DosCreate(PathName, WorkFile);
  }
  if (e != 0) {
    CloseFile();
    ReportError(e == platform::kDosFileExists ? Reported(ecode::kFileExists) : e);
    return;
  }
  // Exclusive creates make a new file; an overwrite made one only where none was.
  created_file_ = ExistingFileRule != existing_file::kOverwrite || !existed;
  if (renamed) ReportError(Reported(ecode::kFileRenamed));
  ReportProgress(false, false);
  LastStatus = 0;
  WindowStart = 0;
  HighWater = 0;
  // When receiving, WindowEnd is the limit of what fits, not the end of the data held as in
  // sending.
  WindowEnd = static_cast<int64_t>(kFileWindowSize);
  FileIsOpen = true;
}

// Writes the window at the file's current position, which must therefore equal WindowStart. It
// leaves WindowStart alone, so a caller that goes on must move it. True is failure; nothing to
// write is success.
bool TransferProtocol::WriteWindow(int64_t upto) {
  const int64_t n = upto - WindowStart;
  if (n <= 0) return false;
  std::size_t put = 0;
  const uint16_t e = platform::DosWrite(WorkFile, FileBuffer.get(), static_cast<std::size_t>(n), put);
  if (e != 0) {
    ReportError(e);
    return true;
  }
  if (put < static_cast<std::size_t>(n)) {
    ReportError(ecode::kDiskFull);
    return true;
  }
  return false;
}

// Blocks collect in the window until the next one does not fit: 64 blocks of 128 bytes fill it,
// and the 65th, at FilePos 8192, first writes those 8192 bytes. Advancing FilePos is the caller's
// job.
bool TransferProtocol::WriteReceiveBlock(const uint8_t* block, uint16_t count) {
  LastStatus = 0;
  if (!FileIsOpen) {
    ReportError(kFileNotOpen);
    return true;
  }
  // A step back. If FilePos lies inside the window, the bytes before it are written and the rest
  // dropped; otherwise the whole window is dropped. Both ways leave the file position at FilePos,
  // where the new window starts. With WindowStart 0 and HighWater 4096, a return to 3072 writes
  // 3072 bytes.
  if (FilePos < HighWater) {
    if (FilePos > WindowStart) {
      uint16_t e = platform::DosSeek(WorkFile, WindowStart);
      if (e != 0) {
        ReportError(e);
        return true;
      }
      if (WriteWindow(FilePos)) return true;
    } else {
      const uint16_t e = platform::DosSeek(WorkFile, FilePos);
      if (e != 0) {
        ReportError(e);
        return true;
      }
    }
    WindowStart = FilePos;
    WindowEnd = FilePos + static_cast<int64_t>(kFileWindowSize);
  }
  if (FilePos + count > WindowEnd) {
    if (WriteWindow(FilePos)) return true;
    WindowStart = FilePos;
    WindowEnd = FilePos + static_cast<int64_t>(kFileWindowSize);
  }
  std::memcpy(FileBuffer.get() + (FilePos - WindowStart), block, count);
  HighWater = FilePos + count;
  return false;
}

bool TransferProtocol::FlushReceiveFile() {
  if (!FileIsOpen) return false;
  if (WriteWindow(FilePos)) return true;
  // Moving the start and HighWater to FilePos keeps the flushed bytes from being written again and
  // the next block from looking like a step back.
  WindowStart = FilePos;
  WindowEnd = FilePos + static_cast<int64_t>(kFileWindowSize);
  HighWater = FilePos;
  return false;
}

// The order matters: the window is written before the file's size is judged, and the date is set
// after the last write and truncation, which would change it. The first failure is the one that
// stays reported.
void TransferProtocol::CloseReceiveFile() {
  LastStatus = 0;
  if (!FileIsOpen) return;
  const int64_t announced = announced_size_;
  const uint32_t date = announced_date_;
  announced_size_ = 0;
  announced_date_ = 0;
  bool failed = WriteWindow(FilePos);
  // The file ends at FilePos (also after a step back), or at the announced
  // size when only the last block's padding lies beyond it. It is never
  // made longer than what arrived.
  int64_t end = FilePos;
  // With 1000 announced and FilePos 1024, the 24 bytes beyond are padding and the file is cut to
  // 1000. An excess of 1024 or more is kept.
  if (announced > 0 && end > announced && end - announced < 1024) end = announced;
  if (!failed) {
    int64_t size = 0;
    platform::DosFileSize(WorkFile, size);
    if (size > end) {
      const uint16_t e = platform::DosTruncate(WorkFile, end);
      if (e != 0) {
        ReportError(e);
        failed = true;
      }
    }
  }
  if (!failed && date != 0) {
    const uint16_t e = platform::DosSetFileTime(WorkFile, date);
    if (e != 0) {
      ReportError(e);
      failed = true;
    }
  }
  int64_t size = 0;
  platform::DosFileSize(WorkFile, size);
  FileSize = size;
  uint32_t packed = 0;
  platform::DosGetFileTime(WorkFile, packed);
  FileDate = packed;
  const uint16_t e = platform::DosClose(WorkFile);
  if (e != 0 && !failed) {
    ReportError(e);  // a late ENOSPC fails the file
    failed = true;
  }
  FileBuffer.reset();
  FileIsOpen = false;
  // Less than the sender announced: a damaged file must not pass as whole.
  if (!failed && announced > 0 && size < announced) ReportError(ecode::kBadFileSize);
}

// Runs on the engine's shared CheckValue, so a block check in progress is lost. If the buffer or
// the open fails, the old CheckValue comes back and only LastStatus tells.
uint32_t TransferProtocol::FileCheckValue(std::string_view name, int64_t length) {
  LastStatus = 0;
  if (length == 0) length = std::numeric_limits<int64_t>::max();
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFileWindowSize]);
  if (!buffer) {
    ReportError(Reported(ecode::kInsufficientMemory));
    return CheckValue;
  }
  platform::DosFile file;
  const uint16_t e = platform::DosOpen(name, platform::DosAccess::kRead, file);
  if (e != 0) {
    ReportError(Reported(e));
    return CheckValue;
  }
  CheckValue = 0xFFFFFFFFu;
  int64_t used = 0;
  while (used < length) {
    std::size_t got = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(kFileWindowSize, length - used));
    if (platform::DosRead(file, buffer.get(), want, got) != 0 || got == 0) break;
    for (std::size_t i = 0; i < got; ++i) UpdateBlockCheck(buffer[i]);
    used += static_cast<int64_t>(got);
  }
  platform::DosClose(file);
  return CheckValue;
}

}  // namespace talvern
