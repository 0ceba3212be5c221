#pragma once
// ZMODEM's receiving side: the batch, the file information, the management
// rules and the per-file data phase.
#include <cstdint>

#include "transfer/zmodem/zmodem_frames.h"

namespace talvern {

class ZmodemEngine;
class ZmodemLink;

class ZmodemReceiver {
 public:
  ZmodemReceiver(ZmodemEngine& engine, ZmodemLink& link) : engine_(engine), link_(link) {}
  ZmodemReceiver(const ZmodemReceiver&) = delete;
  ZmodemReceiver& operator=(const ZmodemReceiver&) = delete;

  void ReceiveFiles();
  void ReceiveOneFile();
  void OpenReceiveFile();
  void CloseReceiveFile();

  // What the sender sends to interrupt a stream, from its ZSINIT.
  uint8_t AttentionString[32] = {};
  uint8_t ConversionOption = 0;
  uint8_t ManagementOption = zmodem::ZMNEW;
  uint8_t TransportOption = 0;
  bool OverrideManagement = false;

 private:
  enum class Step : uint8_t { AskForData, NextHeader, Data, Done };

  void AwaitFileHeader(uint8_t first_type);
  bool ParseFileInfo();
  bool StoreSubpacket();
  void EmitAttention();
  void FinishReceive();
  // The steps of one file's data phase.
  Step AskForData();
  Step NextHeader();
  Step TakeData();
  Step EndOfFile();
  // One error spent; false when the budget is gone (LastStatus then says
  // why). `counted`: the failed read has counted itself in TotalErrors.
  bool SpendError(bool counted);
  void SkipFile();
  // Asks the sender for the CRC of its file's first `length` bytes: true
  // when it is that of the file here.
  bool SamePrefix(int64_t length);
  void LogFile();

  ZmodemEngine& engine_;
  ZmodemLink& link_;
  // The file being received.
  bool skipped_ = false;
  int errors_left_ = 0;
  int garbage_runs_ = 0;
};

}  // namespace talvern
