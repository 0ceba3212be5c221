#pragma once
// Keeps from libvterm 0.1.4 (Debian 12's) what it mishandles, so no remote
// host can crash or hang the terminal:
// - a CSI of more than 16 parameters: its parser stores every parameter
//   without a bound and overwrites its own state; such a sequence is
//   dropped whole (no terminal has a use for it);
// - REP (ESC [ n b, repeat the preceding graphic character): it loops
//   forever on one that follows no character or one of no width (a
//   combining mark, a zero-width space). The character itself is put in
//   its place, n times; written out, the repeat also wraps at the margin as
//   xterm's and tmux's do.
//
// A small state machine over the stream, fed block by block: it follows
// escape sequences and control strings only as far as needed to know where
// a CSI starts and ends; everything else passes through unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvern {

class VtInputFilter {
 public:
  // The most characters one REP writes: a whole terminal window.
  static constexpr int kMaxRepeat = 80 * 21;

  // Appends to `out` what libvterm is to get for `data`. The bytes of a CSI
  // still open at the end are held for the next call.
  void Filter(const uint8_t* data, size_t length, std::string& out);

 private:
  enum class State : uint8_t { Ground, Escape, Csi, String, StringEscape };
  // Longer control sequences are nobody's and are dropped whole.
  static constexpr size_t kMaxCsi = 128;
  static constexpr int kMaxCsiParameters = 16;
  static constexpr size_t kMaxIntermediates = 4;

  void EndCsi(uint8_t final, std::string& out);
  void TrackGlyph(uint8_t byte);

  State state_ = State::Ground;
  std::string escape_;  // the intermediates of an escape sequence still open
  std::string csi_;     // ESC [ and what followed, while it is open
  bool csi_too_long_ = false;
  int csi_separators_ = 0;
  // The last graphic character, as its UTF-8 bytes, and the one being read.
  std::string glyph_;
  char partial_[4] = {};
  size_t partial_length_ = 0;
  size_t partial_left_ = 0;
};

}  // namespace talvern
