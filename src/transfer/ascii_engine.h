#pragma once
// Plain text: sending types the file's characters onto the line, with
// optional pauses after each character and each line; receiving keeps what
// arrives until the line falls silent, a Ctrl-Z comes or the user ends it.
// No blocks on the line, no checks, no replies; BlockNum counts lines.
#include <cstdint>

#include "transfer/transfer_protocol.h"

namespace talvern {

inline constexpr uint8_t kCtrlZ = 0x1A;

class AsciiEngine : public TransferProtocol {
 public:
  explicit AsciiEngine(CommPort& port, uint16_t options = 0);

  void SetDelays(uint16_t char_delay, uint16_t line_delay) {
    CharDelay = char_delay;
    LineDelay = line_delay;
  }

  void SendFiles() override;
  void ReceiveFiles() override;
  void UpdateBlockCheck(uint8_t) override {}
  void SendCancel() override {}
  void SenderHandshake();
  virtual void SendBlock(const uint8_t* block, uint16_t count, char kind);
  void ReceiveBlock(uint8_t* block, uint16_t& count, uint8_t& reply);
  void SendOneFile();
  void ReceiveOneFile();

  uint16_t CharDelay = 0;        // ms after each character that is not EolChar
  uint16_t LineDelay = 0;        // ms after each EolChar
  uint16_t AsciiCharWait = 1092; // ticks of silence that end a receive
  uint8_t EolChar = '\r';
  bool EofSeen = false;
  bool RxStarted = false;
};

}  // namespace talvern
