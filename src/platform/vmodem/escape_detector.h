#pragma once
// The "+++" escape: the escape character three times, with at least the
// guard time of silence before the first and after the last, and less than
// the guard time between them. It watches the bytes as the computer sends
// them, so the times are those the computer kept.
#include <cstddef>
#include <cstdint>

namespace talvern::platform {

class EscapeDetector {
 public:
  // S2 (above 127: no escape) and S12 as a duration.
  void Configure(uint8_t escape_char, int64_t guard_ns) {
    escape_char_ = escape_char;
    guard_ns_ = guard_ns;
  }
  // Data mode begins at `now`: the guard before the first character counts
  // from here.
  void Restart(int64_t now);
  void Feed(const uint8_t* data, std::size_t n, int64_t now);
  // Three escape characters came with the guard before them; nothing after
  // them yet.
  bool armed() const { return armed_; }
  // When the guard after them has passed.
  int64_t deadline() const { return deadline_; }
  bool Due(int64_t now) const { return armed_ && now >= deadline_; }

 private:
  uint8_t escape_char_ = '+';
  int64_t guard_ns_ = 1'000'000'000;
  int64_t last_ = 0;
  int count_ = 0;
  bool armed_ = false;
  int64_t deadline_ = 0;
};

}  // namespace talvern::platform
