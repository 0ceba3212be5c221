#pragma once
// A serial device opened with PARMRK marks bad characters in its input:
// 0xFF 0x00 x is a character x received with a parity or framing error,
// 0xFF 0x00 0x00 a break, and a real 0xFF arrives doubled. The decoder turns
// that into the receive queue's own escapes, which keep the error bits:
//   0xFF 0xFF   a data byte 0xFF
//   0xFF E x    the byte x with line_error bits E (never 0, never 0xFF)
// Marks may be split across reads; the decoder keeps the part it has seen.
#include <cstddef>
#include <cstdint>

namespace talvern::platform {

inline constexpr uint8_t kRxEscape = 0xFF;

class ParmrkDecoder {
 public:
  // The most bytes Decode writes beyond the input length (a held mark).
  static constexpr std::size_t kMaxGrowth = 2;

  // What an error mark stands for: parity with parity checking on, else a
  // framing error (the kernel marks both alike).
  void SetMarkErrors(uint8_t errors) { mark_errors_ = errors; }

  // Decodes `n` raw bytes into `out` (room for n + kMaxGrowth); returns the
  // bytes written.
  std::size_t Decode(const uint8_t* in, std::size_t n, uint8_t* out);

 private:
  enum class State : uint8_t { kData, kSawMark, kSawMarkZero };
  State state_ = State::kData;
  uint8_t mark_errors_ = 0x08;  // line_error::kFraming
};

// Adds line_error bits to the first item of escaped data (`buf` has room
// for n + kMarkGrowth bytes); returns the new length. Used for errors the
// kernel only counts, such as overruns, which belong to the next byte.
inline constexpr std::size_t kMarkGrowth = 2;
std::size_t AddErrorsToFirst(uint8_t* buf, std::size_t n, uint8_t errors);

// Takes the next item from escaped receive data: a run of clean bytes (up to
// `max`) or one byte with its error bits. `used` is set to the input bytes it
// took; returns the bytes stored in `out` (0 when `n` holds no whole item).
std::size_t TakeEscaped(const uint8_t* in, std::size_t n, uint8_t* out, std::size_t max,
                        uint8_t& errors, std::size_t& used);

}  // namespace talvern::platform
