#pragma once
// DOS-style file services on the host file system: every call returns a DOS
// error number (0 = success), offsets and sizes are 64-bit, and packed
// date/time values are the DOS form (UTC, 1980..2107, seconds halved).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvern::platform {

namespace dos_attr {
inline constexpr uint8_t kReadOnly = 0x01;
inline constexpr uint8_t kHidden = 0x02;
inline constexpr uint8_t kSystem = 0x04;
inline constexpr uint8_t kVolume = 0x08;
inline constexpr uint8_t kDirectory = 0x10;
inline constexpr uint8_t kArchive = 0x20;
}  // namespace dos_attr

enum class DosAccess : uint8_t { kRead = 0, kWrite = 1, kReadWrite = 2 };

// An open file handle; closes itself when dropped without DosClose.
class DosFile {
 public:
  DosFile() = default;
  ~DosFile();
  DosFile(const DosFile&) = delete;
  DosFile& operator=(const DosFile&) = delete;
  DosFile(DosFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DosFile& operator=(DosFile&& other) noexcept;

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  friend uint16_t DosOpen(std::string_view, DosAccess, DosFile&);
  friend uint16_t DosCreate(std::string_view, DosFile&);
  friend uint16_t DosCreateNew(std::string_view, DosFile&);
  friend uint16_t DosClose(DosFile&);
  int fd_ = -1;
};

// Opens an existing regular file (never a FIFO or device: 5).
uint16_t DosOpen(std::string_view path, DosAccess access, DosFile& file);
// Creates or truncates a regular file for writing, never through a symbolic
// link in the last component.
uint16_t DosCreate(std::string_view path, DosFile& file);
// Creates a file that must not exist yet (anything there, a link included: 80).
uint16_t DosCreateNew(std::string_view path, DosFile& file);
inline constexpr uint16_t kDosFileExists = 80;

// Reads up to `count` bytes; fewer only at the end of the file.
uint16_t DosRead(DosFile& file, void* buffer, std::size_t count, std::size_t& got);
// Writes `count` bytes; a short write (`put` < count) is the caller's 101.
uint16_t DosWrite(DosFile& file, const void* buffer, std::size_t count, std::size_t& put);
uint16_t DosSeek(DosFile& file, int64_t offset);
uint16_t DosFileSize(DosFile& file, int64_t& size);
uint16_t DosTruncate(DosFile& file, int64_t length);
// Closes the handle; a late write error (ENOSPC on close) is returned.
uint16_t DosClose(DosFile& file);
uint16_t DosDelete(std::string_view path);
uint16_t DosGetAttributes(std::string_view path, uint8_t& attributes);
uint16_t DosGetFileTime(DosFile& file, uint32_t& packed);
uint16_t DosSetFileTime(DosFile& file, uint32_t packed);
// The host's file mode (type and permission bits, as Unix senders write it).
uint16_t DosGetMode(DosFile& file, uint32_t& mode);
// Free bytes on the file system holding `path` ("" for the current directory).
uint16_t DosFreeSpace(std::string_view path, int64_t& bytes);

// Find first/next over one directory. The mask's last component is a
// shell-style pattern; only regular files match, in sorted order.
struct DosSearch {
  uint8_t Attr = 0;
  uint32_t Time = 0;
  int64_t Size = 0;
  std::string Name;  // the name found, without the directory

  std::string directory_;
  std::vector<std::string> matches_;
  std::size_t next_ = 0;
};
// 3 when the directory does not exist, 18 when nothing matches, the
// directory's error when it cannot be read.
uint16_t DosFindFirst(std::string_view mask, uint8_t attributes, DosSearch& search);
uint16_t DosFindNext(DosSearch& search);

// Packed DOS date/time <-> seconds since 1970-01-01 UTC.
// PackDosTime: 0 when the instant lies outside 1980..2107.
uint32_t PackDosTime(int64_t unix_seconds);
// False when a field is out of its range (month 13, day 0, ...).
bool UnpackDosTime(uint32_t packed, int64_t& unix_seconds);
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace talvern::platform
