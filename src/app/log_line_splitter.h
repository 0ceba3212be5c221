#pragma once
// What the screen receives, as stamped text lines for the log: each line
// begins with the time its first byte came, then a blank, then its text.
// Control sequences (CSI, OSC, DCS and the other strings, two- and
// three-byte ESC sequences) and control characters other than TAB are left
// out; bytes from 0x80 up are kept as they came (UTF-8 stays UTF-8).
//
// LF ends a line. CR ends it too unless an LF follows (CR LF is one end;
// a lone CR, as a progress counter sends, starts the next line when text
// follows). FF and VT end a line as LF does. A line that has had no end for
// a second keeps what it has in the file, so a prompt is logged while it
// waits; its end (or more of its text) follows when it comes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvern {

enum class LogStamp : uint8_t {
  kAbsolute,  // local date and time, ISO 8601 with milliseconds and the UTC offset
  kRelative,  // time since the log began: +HH:MM:SS.mmm (hours grow past 99)
};

// A moment as the log sees it: the wall clock for absolute stamps and a
// monotonic clock for relative ones, both in milliseconds.
struct LogTime {
  int64_t wall_ms = 0;
  int64_t monotonic_ms = 0;
};

class LogLineSplitter {
 public:
  LogLineSplitter(LogStamp stamp, LogTime start) : stamp_(stamp), start_(start) {}

  // Appends to `out` the log text of `data`, received at `now`.
  void Feed(const uint8_t* data, size_t length, LogTime now, std::string& out);
  // A CR that has waited a second for its LF ends the line (`out` gets the
  // line end); true when a line is open or a CR waits, so the caller knows
  // to ask again.
  bool Tick(LogTime now, std::string& out);

  // The stamp text for `now` (without the blank after it).
  std::string StampText(LogTime now) const;

 private:
  enum class State : uint8_t { kText, kEscape, kEscapeIntermediate, kCsi, kString, kStringEscape };

  void TextByte(uint8_t c, LogTime now, std::string& out);
  void EndLine(LogTime now, std::string& out);

  LogStamp stamp_;
  LogTime start_;
  State state_ = State::kText;
  bool line_open_ = false;   // its stamp is out
  bool cr_pending_ = false;  // a CR that may be the first half of CR LF
  int64_t cr_at_ms_ = 0;
  // An OSC may also end with BEL.
  bool string_ends_with_bel_ = false;
};

}  // namespace talvern
