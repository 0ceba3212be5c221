#pragma once
// YMODEM and YMODEM-G: batches of files, each behind a header block 0 with
// its name, size, date and mode; an empty name closes the batch.
#include <cstdint>
#include <string>

#include "transfer/xmodem_engine.h"

namespace talvern {

class YmodemEngine : public XmodemEngine {
 public:
  YmodemEngine(CommPort& port, bool use_1k, bool use_stream, uint16_t options = DefaultOptions);

  uint8_t InitialBlockNum() override { return HeaderBlockNum; }
  void SendFiles() override;
  void ReceiveFiles() override;

  uint8_t HeaderBlockNum = 0;

 private:
  // Fills `header` (1024 bytes, zeroed) for the open file; returns the
  // block length it needs, 128 or 1024.
  uint16_t BuildHeader(uint8_t* header, const std::string& name);
  // Takes name, size and date from a received header; false (status set)
  // when the name is refused.
  bool TakeHeader(const uint8_t* header, uint16_t length);
};

}  // namespace talvern
