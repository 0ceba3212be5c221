#pragma once
// When a wait or a transfer stops: the keys by transfer direction, and the
// loss of carrier, which counts only during a transfer that began with
// carrier present (sampled when the transfer starts). Otherwise a modem that
// reports carrier honestly could never be dialled, and a cable without DCD
// could never transfer.
#include <cstdint>

namespace talvern {

// TransferDirection values.
inline constexpr uint8_t kUploadDirection = 0;
inline constexpr uint8_t kDownloadDirection = 1;

// Esc and Ctrl-C always; Ctrl-PgDn during an upload (direction 0) and
// Ctrl-PgUp during a download (direction 1), the keys the progress windows
// name. `extended` means `key` is a scan code.
bool KeyAborts(uint8_t key, bool extended, uint8_t direction);

class CarrierWatch {
 public:
  // Called when a transfer is about to start, with DCD at that moment.
  void TransferStarting(bool carrier);
  // True when carrier has been lost during the current transfer. Outside a
  // transfer (`active` false) carrier never aborts. A transfer first seen
  // here without TransferStarting samples DCD now.
  bool CarrierLost(bool active, bool carrier_now);

 private:
  bool sampled_ = false;     // carrier_at_start_ belongs to the coming or current transfer
  bool in_transfer_ = false;
  bool carrier_at_start_ = false;
};

}  // namespace talvern
