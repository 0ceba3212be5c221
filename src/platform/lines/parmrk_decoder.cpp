/*
 * Turns the kernel's marked input into escaped receive data and hands that data out item by item.
 * Decode keeps its state between calls, so a mark may begin in one read and end in the next.
 * AddErrorsToFirst and TakeEscaped hold no state and work on the escaped form alone.
 */
#include "platform/lines/parmrk_decoder.h"

#include <cstring>

#include "platform/lines/host_line.h"

namespace talvern::platform {

std::size_t ParmrkDecoder::Decode(const uint8_t* in, std::size_t n, uint8_t* out) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    switch (state_) {
      case State::kData:
        if (c == 0xFF) {
          state_ = State::kSawMark;
        } else {
          out[o++] = c;
        }
        break;
      case State::kSawMark:
        if (c == 0xFF) {
          out[o++] = kRxEscape;
          out[o++] = kRxEscape;
          state_ = State::kData;
        } else if (c == 0x00) {
          state_ = State::kSawMarkZero;
        } else {
          // Not a mark the kernel makes; keep the byte, drop the stray 0xFF.
          out[o++] = c;
          state_ = State::kData;
        }
        break;
      case State::kSawMarkZero:
        // With FF 00 held from an earlier call, a lone 41 writes three bytes, FF E 41: the growth
        // of two that `out` must have room for.
        out[o++] = kRxEscape;
        out[o++] = c == 0x00 ? uint8_t(line_error::kBreak | line_error::kFraming) : mark_errors_;
        out[o++] = c;
        state_ = State::kData;
        break;
    }
  }
  return o;
}

std::size_t AddErrorsToFirst(uint8_t* buf, std::size_t n, uint8_t errors) {
  if (n == 0 || errors == 0) return n;
  if (buf[0] != kRxEscape) {
    // 41 42 with errors 02 becomes FF 02 41 42; the ranges overlap, hence memmove.
    std::memmove(buf + 2, buf, n);
    buf[1] = errors;
    buf[0] = kRxEscape;
    return n + 2;
  }
  if (n >= 2 && buf[1] == kRxEscape) {
    // A clean 0xFF becomes 0xFF with errors.
    std::memmove(buf + 2, buf + 1, n - 1);
    buf[1] = errors;
    return n + 1;
  }
  if (n >= 2) buf[1] |= errors;
  return n;
}

std::size_t TakeEscaped(const uint8_t* in, std::size_t n, uint8_t* out, std::size_t max,
                        uint8_t& errors, std::size_t& used) {
  errors = 0;
  used = 0;
  if (n == 0 || max == 0) return 0;
  if (in[0] == kRxEscape) {
    // A split escape leaves `used` at 0, so the caller can offer it again with more bytes.
    if (n < 2) return 0;
    if (in[1] == kRxEscape) {
      out[0] = 0xFF;
      used = 2;
      return 1;
    }
    if (n < 3) return 0;
    errors = in[1];
    out[0] = in[2];
    used = 3;
    return 1;
  }
  const std::size_t limit = n < max ? n : max;
  const void* mark = std::memchr(in, kRxEscape, limit);
  // At least 1, since in[0] is no escape: 41 42 FF FF with `max` 16 gives 2, and the next call
  // yields the FF.
  const std::size_t run = mark ? std::size_t(static_cast<const uint8_t*>(mark) - in) : limit;
  std::memcpy(out, in, run);
  used = run;
  return run;
}

}  // namespace talvern::platform
