#include "app/capture_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/dos/dos_errors.h"

namespace talvern {

namespace {

// Writes all `size` bytes, riding out partial writes and interruptions.
uint16_t WriteAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::DosErrorFromErrno(errno);
    }
    // Without this exit a write that takes nothing would loop forever. A short write just goes
    // round again: 1000 of 1024 bytes taken leaves 24 for the next call.
    if (n == 0) return platform::dos_error::kDiskFull;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

uint16_t OpenError(const std::string& path) {
  const int err = errno;
  return err == ENOENT ? platform::DosErrorForMissing(path.c_str()) : platform::DosErrorFromErrno(err);
}

}  // namespace

bool CaptureBuffer::Create(uint16_t capacity) {
  Destroy();
  if (capacity == 0) return false;
  buffer_ = new (std::nothrow) uint8_t[capacity];
  if (buffer_ == nullptr) return false;
  capacity_ = capacity;
  count_ = 0;
  is_open_ = false;
  file_name_.clear();
  return true;
}

void CaptureBuffer::Destroy() {
  if (is_open_) CloseCaptureFile();
  delete[] buffer_;
  buffer_ = nullptr;
  capacity_ = 0;
  count_ = 0;
}

void CaptureBuffer::OpenCaptureFile(std::string_view name, bool append) {
  if (is_open_) CloseCaptureFile();
  count_ = 0;
  write_failed_ = failure_news_ = false;
  if (!file_name_.Assign(name) || name.empty()) {
    last_io_result_ = name.empty() ? platform::dos_error::kFileNotFound : platform::dos_error::kPathNotFound;
    is_open_ = false;
    return;
  }
  const std::string path(name);
  if (append) {
    file_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (file_ < 0) {
      last_io_result_ = OpenError(path);
    } else if (::lseek(file_, 0, SEEK_END) < 0 && errno != ESPIPE) {
      // A device cannot seek; writing to it is appending anyway.
      last_io_result_ = platform::DosErrorFromErrno(errno);
    } else {
      last_io_result_ = 0;
    }
  } else {
    file_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    last_io_result_ = file_ < 0 ? OpenError(path) : 0;
  }
  is_open_ = last_io_result_ == 0;
  if (!is_open_ && file_ >= 0) {
    ::close(file_);
    file_ = -1;
  }
}

void CaptureBuffer::CaptureChar(uint8_t c) {
  if (buffer_ == nullptr) return;
  buffer_[count_++] = c;
  // The flush resets count_ even when the write fails, so count_ is below capacity_ on every entry
  // and the store above stays in bounds.
  if (count_ >= capacity_) FlushCapture();
}

void CaptureBuffer::FlushCapture() {
  if (count_ == 0) return;
  const uint16_t result = is_open_ ? WriteAll(file_, buffer_, count_) : platform::dos_error::kInvalidHandle;
  if (last_io_result_ == 0) last_io_result_ = result;
  count_ = 0;
  if (result != 0 && is_open_) {
    // Capturing on would keep losing blocks without a word: it stops here.
    ::close(file_);
    file_ = -1;
    is_open_ = false;
    write_failed_ = failure_news_ = true;
  }
}

void CaptureBuffer::CloseCaptureFile() {
  FlushCapture();
  uint16_t close_result = 0;
  if (file_ >= 0) {
    // After close() fails with EINTR the descriptor is gone on Linux; never retry.
    if (::close(file_) != 0 && errno != EINTR) close_result = platform::DosErrorFromErrno(errno);
    file_ = -1;
  } else if (!write_failed_) {  // a failed write closed it, and its error stays
    close_result = platform::dos_error::kInvalidHandle;
  }
  if (close_result != 0) last_io_result_ = close_result;
  is_open_ = false;
}

}  // namespace talvern
