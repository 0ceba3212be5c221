/*
 * Counts consecutive CANs until five mark the cancel, then passes over further CANs and backspaces
 * until another byte ends it.
 */
#include "transfer/peer_cancel_watch.h"

namespace talvern {
namespace {

constexpr uint8_t kCan = 0x18;
constexpr uint8_t kBackspace = 8;

}  // namespace

bool PeerCancelWatch::Feed(uint8_t next) {
  if (!Seen()) {
    cans_ = next == kCan ? cans_ + 1 : 0;
    return false;
  }
  if (next == kBackspace) {
    erasing_ = true;
    return false;
  }
  return next != kCan || erasing_;
}

}  // namespace talvern
