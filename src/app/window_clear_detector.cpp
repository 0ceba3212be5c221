/*
 * A state machine that follows ESC [ 2 J through the received bytes and stops at the one that
 * completes a clear. The state outlives the call, so a sequence cut between two blocks is still
 * recognised. To find further clears in a block, Find is called again with the bytes after the
 * returned index.
 */
#include "app/window_clear_detector.h"

#include <cstring>

namespace talvern {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kFormFeed = 0x0C;

bool EndsCsi(uint8_t c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace

std::size_t WindowClearDetector::Find(const uint8_t* data, std::size_t length, bool form_feed_clears) {
  for (std::size_t i = 0; i < length; ++i) {
    if (state_ == State::kText) {
      // Text holds no clear up to its next ESC (or form feed): passed at once.
      const auto* esc = static_cast<const uint8_t*>(std::memchr(data + i, kEsc, length - i));
      const std::size_t end = esc != nullptr ? static_cast<std::size_t>(esc - data) : length;
      if (form_feed_clears) {
        const auto* feed = static_cast<const uint8_t*>(std::memchr(data + i, kFormFeed, end - i));
        if (feed != nullptr) return static_cast<std::size_t>(feed - data);
      }
      if (end == length) return length;
      // The switch below then sees the ESC itself and leaves the text state.
      i = end;
    }
    const uint8_t c = data[i];
    switch (state_) {
      case State::kText:
        if (c == kEsc) state_ = State::kEscape;
        if (c == kFormFeed && form_feed_clears) return i;
        break;
      case State::kEscape:
        state_ = c == '[' ? State::kCsi : (c == kEsc ? State::kEscape : State::kText);
        break;
      case State::kCsi:
        if (c == '2') {
          state_ = State::kTwo;
        } else if (c == kEsc) {
          state_ = State::kEscape;
        } else if (EndsCsi(c)) {
          state_ = State::kText;
        } else {
          state_ = State::kOther;
        }
        break;
      // Only a J directly after the 2 counts: ESC [ 2 ; J goes to kOther at the semicolon, and its
      // J merely ends the sequence.
      case State::kTwo:
        if (c == 'J') {
          state_ = State::kText;
          return i;
        }
        state_ = c == kEsc ? State::kEscape : (EndsCsi(c) ? State::kText : State::kOther);
        break;
      case State::kOther:  // some other CSI: wait for its end
        // An ESC abandons the unfinished sequence and may itself begin a clear.
        if (c == kEsc) {
          state_ = State::kEscape;
        } else if (EndsCsi(c)) {
          state_ = State::kText;
        }
        break;
    }
  }
  return length;
}

}  // namespace talvern
