#include "app/capture_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/dos_errors.h"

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
  Buffer_ = new (std::nothrow) uint8_t[capacity];
  if (Buffer_ == nullptr) return false;
  Capacity_ = capacity;
  Count_ = 0;
  IsOpen_ = false;
  FileName_.clear();
  return true;
}

void CaptureBuffer::Destroy() {
  if (IsOpen_) CloseCaptureFile();
  delete[] Buffer_;
  Buffer_ = nullptr;
  Capacity_ = 0;
  Count_ = 0;
}

void CaptureBuffer::OpenCaptureFile(std::string_view name, bool append) {
  if (IsOpen_) CloseCaptureFile();
  Count_ = 0;
  if (!FileName_.Assign(name) || name.empty()) {
    LastIoResult_ = name.empty() ? platform::dos_error::kFileNotFound : platform::dos_error::kPathNotFound;
    IsOpen_ = false;
    return;
  }
  const std::string path(name);
  if (append) {
    file_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (file_ < 0) {
      LastIoResult_ = OpenError(path);
    } else if (::lseek(file_, 0, SEEK_END) < 0 && errno != ESPIPE) {
      // A device cannot seek; writing to it is appending anyway.
      LastIoResult_ = platform::DosErrorFromErrno(errno);
    } else {
      LastIoResult_ = 0;
    }
  } else {
    file_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    LastIoResult_ = file_ < 0 ? OpenError(path) : 0;
  }
  IsOpen_ = LastIoResult_ == 0;
  if (!IsOpen_ && file_ >= 0) {
    ::close(file_);
    file_ = -1;
  }
}

void CaptureBuffer::CaptureChar(uint8_t c) {
  if (Buffer_ == nullptr) return;
  Buffer_[Count_++] = c;
  if (Count_ >= Capacity_) FlushCapture();
}

void CaptureBuffer::FlushCapture() {
  if (Count_ == 0) return;
  const uint16_t result = IsOpen_ ? WriteAll(file_, Buffer_, Count_) : platform::dos_error::kInvalidHandle;
  if (LastIoResult_ == 0) LastIoResult_ = result;
  Count_ = 0;
}

void CaptureBuffer::CloseCaptureFile() {
  FlushCapture();
  uint16_t close_result = 0;
  if (file_ >= 0) {
    // After close() fails with EINTR the descriptor is gone on Linux; never retry.
    if (::close(file_) != 0 && errno != EINTR) close_result = platform::DosErrorFromErrno(errno);
    file_ = -1;
  } else {
    close_result = platform::dos_error::kInvalidHandle;
  }
  if (close_result != 0) LastIoResult_ = close_result;
  IsOpen_ = false;
}

}  // namespace talvern
