#pragma once
// PgUp and PgDn: the protocol menu, the file-name questions, the line held
// at 8-N-1 for the transfer, the result messages and the per-file log.
#include <cstdint>
#include <memory>
#include <span>

#include "app/zmodem_detector.h"

#include "serial/comm_port.h"
#include "transfer/transfer_protocol.h"

namespace talvern {

// Direction of SelectProtocol.
inline constexpr uint8_t kSelectDownload = 0;
inline constexpr uint8_t kSelectUpload = 1;

// The chosen engine on TerminalUart, configured, with LogHook installed;
// null after Esc, or when the engine cannot be made.
std::unique_ptr<TransferProtocol> SelectProtocol(uint8_t direction);
// The engine of a menu choice ('1'..'7') for a transfer in `direction`,
// configured, with LogHook; null when the program has no such engine or no
// memory for it.
std::unique_ptr<TransferProtocol> ProtocolForChoice(uint8_t choice, uint8_t direction);
inline constexpr uint8_t kZmodemChoice = '5';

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
// The two commands after the menu, with engine `p` (nothing happens when it
// is null). `handed_on`: bytes already taken from the line, put back in
// front of the input just before the protocol runs.
void UploadWith(std::unique_ptr<TransferProtocol> p, std::span<const uint8_t> handed_on = {});
void DownloadWith(std::unique_ptr<TransferProtocol> p, std::span<const uint8_t> handed_on = {});
// A ZMODEM peer announced itself in the terminal: the download (a sender)
// or the upload prompt (a receiver), as if ZMODEM had been chosen.
void ZmodemAutoStart(ZmodemPeer peer, std::span<const uint8_t> header);
void LogHook(TransferProtocol& p, LogCode code);

}  // namespace talvern
