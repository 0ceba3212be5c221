#pragma once
// The capture file: raw received bytes gathered in memory and written to the
// file in blocks of Capacity bytes, so the terminal loop does one write per
// block rather than one per byte.
#include <cstdint>
#include <string_view>

#include "platform/fixed_string.h"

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
  // Writes what is buffered. A failed write loses the block; capture stays on
  // and LastIoResult keeps the first write error since the file was opened.
  void FlushCapture();
  // Flushes and closes. LastIoResult is the close's error, or else the first
  // write error of this file, so a capture that lost data never ends as a
  // success.
  void CloseCaptureFile();

  uint16_t Count() const { return Count_; }
  uint16_t Capacity() const { return Capacity_; }
  uint16_t LastIoResult() const { return LastIoResult_; }
  const FileNameString& FileName() const { return FileName_; }
  bool IsOpen() const { return IsOpen_; }

 private:
  int file_ = -1;
  uint16_t Count_ = 0;
  uint16_t Capacity_ = 0;
  uint8_t* Buffer_ = nullptr;
  uint16_t LastIoResult_ = 0;
  FileNameString FileName_;
  bool IsOpen_ = false;
};

}  // namespace talvern
