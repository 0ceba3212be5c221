/*
 * Judges abort keys from the arguments alone, but carrier loss from state kept between polls: DCD
 * is sampled once per transfer, and the first inactive poll after it drops the sample.
 */
#include "app/abort_rules.h"

#include "app/command_keys.h"

namespace talvern {

bool KeyAborts(uint8_t key, bool extended, uint8_t direction) {
  constexpr uint8_t kEsc = 27;
  constexpr uint8_t kCtrlC = 3;
  if (!extended) return key == kEsc || key == kCtrlC;
  if (key == scan_code::kCtrlPgDn) return direction == kUploadDirection;
  if (key == scan_code::kCtrlPgUp) return direction == kDownloadDirection;
  return false;
}

void CarrierWatch::TransferStarting(bool carrier) {
  sampled_ = true;
  in_transfer_ = false;
  carrier_at_start_ = carrier;
}

bool CarrierWatch::CarrierLost(bool active, bool carrier_now) {
  if (!active) {
    // A sample taken for a transfer that has not begun yet stays.
    if (in_transfer_) sampled_ = false;
    in_transfer_ = false;
    return false;
  }
  if (!in_transfer_) {
    in_transfer_ = true;
    // A sample from TransferStarting wins over carrier_now, so carrier that drops before the first
    // active poll still counts as lost.
    if (!sampled_) carrier_at_start_ = carrier_now;
    sampled_ = true;
  }
  return carrier_at_start_ && !carrier_now;
}

}  // namespace talvern
