#pragma once
// The capture file: raw received bytes gathered in memory and written to the
// file in blocks of Capacity bytes, so the terminal loop does one write per
// block rather than one per byte.
#include <cstdint>
#include <string_view>

#include "platform/support/fixed_string.h"

namespace talvern {

class CaptureBuffer {
 public:
  static constexpr uint16_t kDefaultCapacity = 1024;

  CaptureBuffer() = default;
  ~CaptureBuffer() { Destroy(); }
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;

  // Allocates the buffer; false (nothing allocated) when memory is short or
  // the capacity is 0. Count 0, IsOpen false, FileName empty.
  bool Create(uint16_t capacity = kDefaultCapacity);
  // Closes an open file (flushing it), then releases the buffer.
  void Destroy();

  // Creates or truncates `name`, or with `append` opens the existing file at
  // its end. IsOpen tells whether it worked; LastIoResult holds the DOS error
  // otherwise. A name longer than a file name may be is refused (error 3)
  // rather than cut into another file's name. An open capture is closed first.
  void OpenCaptureFile(std::string_view name, bool append);
  // Only while IsOpen: one byte into the buffer, a block write when it fills.
  void CaptureChar(uint8_t c);
  // Writes what is buffered. A failed write (a full disk) ends the capture:
  // the file is closed with what it got, LastIoResult holds the error and
  // WriteFailed is true until the next capture file opens.
  void FlushCapture();
  // Flushes and closes. LastIoResult is the close's error, or else the first
  // write error of this file, so a capture that lost data never ends as a
  // success.
  void CloseCaptureFile();

  uint16_t Count() const { return count_; }
  uint16_t Capacity() const { return capacity_; }
  uint16_t LastIoResult() const { return last_io_result_; }
  const FileNameString& FileName() const { return file_name_; }
  bool IsOpen() const { return is_open_; }
  bool WriteFailed() const { return write_failed_; }
  // True once after a failed write, for whoever tells the user.
  bool TakeWriteFailure() {
    const bool news = failure_news_;
    failure_news_ = false;
    return news;
  }

 private:
  int file_ = -1;
  uint16_t count_ = 0;
  uint16_t capacity_ = 0;
  uint8_t* buffer_ = nullptr;
  uint16_t last_io_result_ = 0;
  FileNameString file_name_;
  bool is_open_ = false;
  bool write_failed_ = false;
  bool failure_news_ = false;
};

}  // namespace talvern
