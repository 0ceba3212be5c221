/*
 * Measures in one forward scan, with no state kept between calls, how many leading bytes run
 * through the first subpacket end.
 */
#include "transfer/zmodem/zmodem_sender_rest.h"

#include "transfer/zmodem/zmodem_frames.h"

namespace talvern {

using namespace zmodem;

namespace {

bool IsSubpacketEnd(uint8_t c) { return c == ZCRCE || c == ZCRCG || c == ZCRCQ || c == ZCRCW; }

}  // namespace

std::size_t SenderRestLength(const uint8_t* bytes, std::size_t n, std::size_t check_bytes) {
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (bytes[i] != kZdle || !IsSubpacketEnd(bytes[i + 1])) continue;
    const bool wait = bytes[i + 1] == ZCRCW;
    std::size_t at = i + 2;
    for (std::size_t k = 0; k < check_bytes; ++k) {
      // An escaped check byte takes two places: with `i` 5, two check bytes and the first escaped,
      // `at` goes 7, 9, 10.
      if (at < n && bytes[at] == kZdle) ++at;
      if (at >= n) return 0;  // the check is not all there
      ++at;
    }
    // A missing XON does not void the match; the length just stops after the check.
    if (wait && at < n && bytes[at] == kXon) ++at;
    return at;
  }
  return 0;
}

}  // namespace talvern
