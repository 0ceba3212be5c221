#pragma once
// PgUp and PgDn: the protocol menu, the file-name questions, the line held
// at 8-N-1 for the transfer, the result messages and the per-file log.
#include <cstdint>
#include <memory>

#include "serial/comm_port.h"
#include "transfer/transfer_protocol.h"

namespace talvern {

// Direction of SelectProtocol.
inline constexpr uint8_t kSelectDownload = 0;
inline constexpr uint8_t kSelectUpload = 1;

// The chosen engine on TerminalUart, configured, with LogHook installed;
// null after Esc, or when the engine cannot be made.
std::unique_ptr<TransferProtocol> SelectProtocol(uint8_t direction);

// Holds the line at 8 data bits, no parity, 1 stop bit (the rate stays)
// for one transfer and puts the framing back afterwards.
class LineSettingsGuard {
 public:
  explicit LineSettingsGuard(CommPort& port);
  ~LineSettingsGuard() { Release(); }
  LineSettingsGuard(const LineSettingsGuard&) = delete;
  LineSettingsGuard& operator=(const LineSettingsGuard&) = delete;
  void Release();

 private:
  CommPort* port_;
  int32_t baud_ = 0;
  uint8_t parity_ = 0;
  uint8_t data_bits_ = 8;
  uint8_t stop_bits_ = 1;
};

void UploadCommand();
void DownloadCommand();
void LogHook(TransferProtocol& p, LogCode code);

}  // namespace talvern
