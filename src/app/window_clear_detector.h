#pragma once
// Finds where received bytes clear the whole window (ESC [ 2 J, and a form
// feed where the emulation clears on it), so the screen they wipe can go to
// the scroll-back first. A sequence may be split across blocks.
#include <cstddef>
#include <cstdint>

namespace talvern {

class WindowClearDetector {
 public:
  // The index in `data` of the byte that completes a clear (the 'J', or the
  // form feed when `form_feed_clears`); `length` when none does. The bytes
  // up to that index are taken: the next call goes on after it.
  std::size_t Find(const uint8_t* data, std::size_t length, bool form_feed_clears);
  void Reset() { state_ = State::kText; }

 private:
  enum class State : uint8_t { kText, kEscape, kCsi, kTwo, kOther };
  State state_ = State::kText;
};

}  // namespace talvern
