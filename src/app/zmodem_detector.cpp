/*
 * Matches the five fixed lead bytes one by one, then lets the sixth decide the peer; count_ alone
 * carries the progress between calls.
 */
#include "app/zmodem_detector.h"

namespace talvern {
namespace {

constexpr uint8_t kZpad = '*';
constexpr uint8_t kZdle = 0x18;
constexpr std::array<uint8_t, 5> kLead = {kZpad, kZpad, kZdle, 'B', '0'};
constexpr uint8_t kZrqinit = '0';
constexpr uint8_t kZrinit = '1';

}  // namespace

ZmodemPeer ZmodemDetector::Feed(uint8_t c) {
  // The lead is complete, so this byte is the type digit. Clearing count_ first restarts the
  // search whether or not the digit is known.
  if (count_ == kLead.size()) {
    count_ = 0;
    const ZmodemPeer peer = c == kZrqinit ? ZmodemPeer::kSender : c == kZrinit ? ZmodemPeer::kReceiver : ZmodemPeer::kNone;
    if (peer != ZmodemPeer::kNone) {
      header_ = {kZpad, kZpad, kZdle, 'B', '0', c};
      return peer;
    }
  } else if (c == kLead[count_]) {
    ++count_;
    return ZmodemPeer::kNone;
  } else if (c == kZpad && count_ == 2) {
    return ZmodemPeer::kNone;  // a third pad: still two before ZDLE
  } else {
    count_ = 0;
  }
  // A mismatch may itself start a header.
  if (c == kZpad) count_ = 1;
  return ZmodemPeer::kNone;
}

}  // namespace talvern
