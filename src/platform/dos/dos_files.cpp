/*
 * Provides DOS-style file calls on top of POSIX, returning 0 or a DOS error number and handing
 * results back through reference parameters. Opening and creating pass through OpenChecked, which
 * accepts only regular files; the calls that then work on a DosFile first check that it is open. A
 * search scans its directory once in DosFindFirst, and FillEntry then hands out the stored names
 * one at a time. File times are converted by PackDosTime and UnpackDosTime, which rest on the two
 * calendar functions.
 */
#include "platform/dos/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/dos/dos_errors.h"

namespace talvern::platform {
namespace {

// The system calls need a terminating NUL, which a string_view does not promise.
std::string Path(std::string_view p) { return std::string(p); }

uint16_t ErrorFor(int err, const std::string& path) {
  // ENOENT alone does not say which part is missing, so the directory is looked up to choose
  // between 2 and 3.
  if (err == ENOENT) return DosErrorForMissing(path.c_str());
  return DosErrorFromErrno(err);
}

// The file must be a regular one: a FIFO would block and a device never ends.
uint16_t RequireRegular(int fd) {
  // Checks the open descriptor, not the path, so the answer holds for the very file that will be
  // used even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return DosErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return dos_error::kAccessDenied;
  // Opened non-blocking so a FIFO could not hang the open; files block.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return 0;
}

// Writes fd_out only on success and closes the descriptor when the check fails, so callers have
// nothing to clean up after an error.
uint16_t OpenChecked(const std::string& path, int flags, int& fd_out) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    const int err = errno;
    // A symbolic link where a received file goes is refused, not followed.
    if (err == ELOOP) return dos_error::kAccessDenied;
    if (err == EEXIST) return kDosFileExists;
    if (err == ENXIO) return dos_error::kAccessDenied;  // FIFO without a reader
    return ErrorFor(err, path);
  }
  const uint16_t e = RequireRegular(fd);
  if (e != 0) {
    ::close(fd);
    return e;
  }
  fd_out = fd;
  return 0;
}

}  // namespace

DosFile::~DosFile() {
  // A close error is lost here; a caller that needs to know about it must call DosClose.
  if (fd_ >= 0) ::close(fd_);
}

DosFile& DosFile::operator=(DosFile&& other) noexcept {
  // Without this test, assigning a file to itself would close its descriptor and lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

uint16_t DosOpen(std::string_view path, DosAccess access, DosFile& file) {
  // A file that is already open is closed first, so it ends up closed if the new open fails.
  if (file.IsOpen()) DosClose(file);
  int flags = O_RDONLY;
  if (access == DosAccess::kWrite) flags = O_WRONLY;
  if (access == DosAccess::kReadWrite) flags = O_RDWR;
  return OpenChecked(Path(path), flags, file.fd_);
}

uint16_t DosCreate(std::string_view path, DosFile& file) {
  if (file.IsOpen()) DosClose(file);
  const std::string p = Path(path);
  int fd = -1;
  // Truncate only after the regular-file check: O_TRUNC on a device would act.
  uint16_t e = OpenChecked(p, O_WRONLY | O_CREAT | O_NOFOLLOW, fd);
  if (e != 0) return e;
  // The descriptor stays local until truncation succeeds, so the caller's file is left closed on
  // any error.
  if (::ftruncate(fd, 0) != 0) {
    e = DosErrorFromErrno(errno);
    ::close(fd);
    return e;
  }
  file.fd_ = fd;
  return 0;
}

uint16_t DosCreateNew(std::string_view path, DosFile& file) {
  if (file.IsOpen()) DosClose(file);
  // O_EXCL makes the existence test and the creation one step, so an existing file is never
  // opened; it comes back as kDosFileExists. A new file is empty and needs no truncation.
  return OpenChecked(Path(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, file.fd_);
}

uint16_t DosRead(DosFile& file, void* buffer, std::size_t count, std::size_t& got) {
  got = 0;
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  auto* out = static_cast<uint8_t*>(buffer);
  // One read may return fewer bytes than asked for, so the loop goes on until the buffer is full
  // or the file ends. A result of 0 with got below count therefore means end of file; on an error,
  // got still tells how many bytes arrived before it.
  while (got < count) {
    const ssize_t n = ::read(file.fd(), out + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosErrorFromErrno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

uint16_t DosWrite(DosFile& file, const void* buffer, std::size_t count, std::size_t& put) {
  put = 0;
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (put < count) {
    const ssize_t n = ::write(file.fd(), in + put, count - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Some bytes stored, then the disk filled: a short write for the caller.
      if (errno == ENOSPC && put > 0) return 0;
      return DosErrorFromErrno(errno);
    }
    if (n == 0) break;
    put += static_cast<std::size_t>(n);
  }
  return 0;
}

uint16_t DosSeek(DosFile& file, int64_t offset) {
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  if (offset < 0) return 25;  // seek error
  // Offsets count from the start of the file, and lseek accepts one beyond the end without making
  // the file longer.
  if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return DosErrorFromErrno(errno);
  return 0;
}

uint16_t DosFileSize(DosFile& file, int64_t& size) {
  size = 0;
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return DosErrorFromErrno(errno);
  size = st.st_size;
  return 0;
}

uint16_t DosTruncate(DosFile& file, int64_t length) {
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  // A length beyond the current end extends the file with zero bytes. The read/write position does
  // not move, so a caller that wants to continue at the new end must seek there.
  if (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) return DosErrorFromErrno(errno);
  return 0;
}

uint16_t DosClose(DosFile& file) {
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  const int fd = file.fd_;
  // Cleared before the close so that the descriptor cannot be closed twice, even when close
  // reports an error. Its number may by then belong to another open file.
  file.fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return DosErrorFromErrno(errno);
  return 0;
}

uint16_t DosDelete(std::string_view path) {
  const std::string p = Path(path);
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a directory can be deleted while a real
  // directory is refused. If lstat fails, unlink below reports the reason.
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dos_error::kAccessDenied;
  if (::unlink(p.c_str()) != 0) return ErrorFor(errno, p);
  return 0;
}

uint16_t DosGetAttributes(std::string_view path, uint8_t& attributes) {
  attributes = 0;
  const std::string p = Path(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ErrorFor(errno, p);
  if (S_ISDIR(st.st_mode)) attributes |= dos_attr::kDirectory;
  if (::access(p.c_str(), W_OK) != 0) attributes |= dos_attr::kReadOnly;
  const auto slash = p.find_last_of('/');
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // The hidden flag comes from the name alone: "in/.cfg" is hidden, while "." and ".." are not. A
  // path ending in a slash has an empty base and must be kept away from base[0].
  if (!base.empty() && base[0] == '.' && base != "." && base != "..") attributes |= dos_attr::kHidden;
  if (S_ISREG(st.st_mode)) attributes |= dos_attr::kArchive;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) attributes |= dos_attr::kSystem;
  return 0;
}

uint16_t DosGetFileTime(DosFile& file, uint32_t& packed) {
  packed = 0;
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return DosErrorFromErrno(errno);
  // A modification time outside the years 1980 to 2107 gives 0 here, still with a success result.
  packed = PackDosTime(st.st_mtime);
  return 0;
}

uint16_t DosSetFileTime(DosFile& file, uint32_t packed) {
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  int64_t seconds = 0;
  if (!UnpackDosTime(packed, seconds)) return 1;  // invalid function (bad date)
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; only the modification time is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  if (::futimens(file.fd(), times) != 0) return DosErrorFromErrno(errno);
  return 0;
}

uint16_t DosGetMode(DosFile& file, uint32_t& mode) {
  mode = 0;
  if (!file.IsOpen()) return dos_error::kInvalidHandle;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return DosErrorFromErrno(errno);
  // Holds the file type bits as well as the permissions.
  mode = st.st_mode;
  return 0;
}

uint16_t DosFreeSpace(std::string_view path, int64_t& bytes) {
  bytes = 0;
  const std::string p = path.empty() ? std::string(".") : Path(path);
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return ErrorFor(errno, p);
  // f_bavail counts blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096 bytes
  // give 4096000. Widening both factors first keeps the product in 64 bits.
  bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return 0;
}

namespace {

uint16_t FillEntry(DosSearch& search) {
  while (search.next_ < search.matches_.size()) {
    // The index advances before the file is checked, so a skipped name is not tried again on the
    // next call.
    const std::string& name = search.matches_[search.next_++];
    const std::string full = search.directory_.empty() ? name : search.directory_ + "/" + name;
    struct stat st {};
    // Files may vanish or change between the scan and now.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    search.Name = name;
    search.Size = st.st_size;
    search.Time = PackDosTime(st.st_mtime);
    search.Attr = dos_attr::kArchive;
    if (::access(full.c_str(), W_OK) != 0) search.Attr |= dos_attr::kReadOnly;
    if (name[0] == '.') search.Attr |= dos_attr::kHidden;
    return 0;
  }
  // At the end only the name is cleared; size, time and attributes keep the values of the last
  // match.
  search.Name.clear();
  return dos_error::kNoMoreFiles;
}

}  // namespace

uint16_t DosFindFirst(std::string_view mask, uint8_t attributes, DosSearch& search) {
  search = DosSearch{};
  const std::string m = Path(mask);
  const auto slash = m.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : m.substr(0, slash == 0 ? 1 : slash);
  const std::string pattern = slash == std::string::npos ? m : m.substr(slash + 1);
  search.directory_ = dir;
  if (pattern.empty()) return dos_error::kNoMoreFiles;

  // A mask that names one existing regular file is that file, whatever
  // characters it holds.
  struct stat st {};
  if (::stat(m.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    search.matches_.push_back(pattern);
    return FillEntry(search);
  }

  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return dos_error::kPathNotFound;
    return DosErrorFromErrno(err);
  }
  const bool hidden = (attributes & dos_attr::kHidden) != 0;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Shell rules: a leading dot is matched only by a pattern that has one.
    const int flags = hidden && pattern[0] == '.' ? 0 : FNM_PERIOD;
    if (::fnmatch(pattern.c_str(), name.c_str(), flags) == 0) search.matches_.push_back(name);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return DosErrorFromErrno(read_err);
  // readdir promises no order; sorting makes the sequence of results repeatable.
  std::sort(search.matches_.begin(), search.matches_.end());
  return FillEntry(search);
}

// Continues through the names collected by DosFindFirst, so files created after that scan do not
// appear.
uint16_t DosFindNext(DosSearch& search) { return FillEntry(search); }

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, which puts the leap day
// last, and grouped in eras of 400 years or 146097 days. For 2000-03-01 the era is 5 and the day
// within it 0, so the result is 5 * 146097 - 719468 = 11017.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 11016 becomes 730484 after the shift: era 4, day 146096 of the
// era, year 399 of the era, day 365 of that March-based year. That is month index 11 and day 29,
// and the final step adds one year for January and February, giving 2000-02-29.
void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

uint32_t PackDosTime(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  // C++ division rounds toward zero, so times before 1970 need correcting: -1 becomes day -1,
  // second 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  // The year field has 7 bits, enough for 1980 + 127 = 2107. The 0 returned otherwise has month 0,
  // which UnpackDosTime rejects.
  if (year < 1980 || year > 2107) return 0;
  const uint32_t hour = static_cast<uint32_t>(secs / 3600);
  const uint32_t minute = static_cast<uint32_t>(secs / 60 % 60);
  const uint32_t second = static_cast<uint32_t>(secs % 60);
  // Seconds are stored in steps of two, so 37 is kept as 18 and reads back as 36.
  return (static_cast<uint32_t>(year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) |
         (minute << 5) | (second / 2);
}

bool UnpackDosTime(uint32_t packed, int64_t& unix_seconds) {
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t year = 1980 + (packed >> 25);
  const unsigned month = (packed >> 21) & 0x0F;
  const unsigned day = (packed >> 16) & 0x1F;
  const unsigned hour = (packed >> 11) & 0x1F;
  const unsigned minute = (packed >> 5) & 0x3F;
  const unsigned second = (packed & 0x1F) * 2;
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1]) return false;
  // The bit fields can hold more than a clock shows: a seconds field of 30 would mean 60 and is
  // refused.
  if (hour > 23 || minute > 59 || second > 59) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows 29 days for every February, so other years are caught here; 2100, for one, is
  // not a leap year. The output is written only after the last check passes.
  if (month == 2 && day == 29 && !leap) return false;
  unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace talvern::platform
