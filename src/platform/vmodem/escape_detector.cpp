/*
 * Feeds count consecutive escape characters and restart the count on any other byte, or on wrong
 * timing. The third one arms the detector and sets the deadline that Due checks.
 */
#include "platform/vmodem/escape_detector.h"

namespace talvern::platform {

void EscapeDetector::Restart(int64_t now) {
  count_ = 0;
  armed_ = false;
  last_ = now;
}

void EscapeDetector::Feed(const uint8_t* data, std::size_t n, int64_t now) {
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t since = now - last_;
    if (data[i] == escape_char_ && escape_char_ <= 127) {
      // Bytes of one call share `now`, so "+++" arriving together after the guard counts 1, 2, 3;
      // a fourth clears it.
      if (count_ > 0 && count_ < 3 && since <= guard_ns_) {
        ++count_;
      } else {
        count_ = since >= guard_ns_ ? 1 : 0;
      }
    } else {
      count_ = 0;
    }
    last_ = now;
  }
  armed_ = count_ == 3;
  deadline_ = now + guard_ns_;
}

}  // namespace talvern::platform
