/*
 * Turns received bytes into stamped log lines, one byte at a time. Feed runs a state machine that
 * drops escape sequences and hands the rest to TextByte, which stamps a line at its first kept
 * byte and leaves line ends to EndLine. The state, the open line and a waiting CR live in the
 * object, so a sequence or a CR LF may be split between two Feed calls. Tick has to be called
 * while nothing arrives, or a lone CR at the end of the data stays pending.
 */
#include "app/log_line_splitter.h"

#include <cstdio>
#include <ctime>

namespace talvern {
namespace {

constexpr uint8_t kBel = 7;
constexpr uint8_t kTab = 9;
constexpr uint8_t kLf = 10;
constexpr uint8_t kVt = 11;
constexpr uint8_t kFf = 12;
constexpr uint8_t kCr = 13;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kDel = 0x7F;
constexpr int64_t kCrWaitMs = 1000;

bool IsIntermediate(uint8_t c) { return c >= 0x20 && c <= 0x2F; }
bool IsCsiParameter(uint8_t c) { return c >= 0x20 && c <= 0x3F; }

}  // namespace

std::string LogLineSplitter::StampText(LogTime now) const {
  char text[96];
  if (stamp_ == LogStamp::kRelative) {
    // Example: 3723004 ms since the start become +01:02:03.004. A reading before the start counts
    // as zero.
    int64_t ms = now.monotonic_ms - start_.monotonic_ms;
    if (ms < 0) ms = 0;
    std::snprintf(text, sizeof text, "+%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return text;
  }
  int64_t seconds = now.wall_ms / 1000;
  int64_t ms = now.wall_ms % 1000;
  // The division truncates towards zero, so a time before 1970 leaves a negative rest: -1 ms
  // becomes second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const int offset = static_cast<int>(local.tm_gmtoff / 60);
  // The sign is printed apart, so the size is taken without it: 330 minutes give +05:30, -210 give
  // -03:30. The modulo keeps the hours to two digits.
  const int size = (offset < 0 ? -offset : offset) % (100 * 60);
  std::snprintf(text, sizeof text, "%s.%03lld%c%02d:%02d", date, static_cast<long long>(ms), offset < 0 ? '-' : '+',
                size / 60, size % 60);
  return text;
}

void LogLineSplitter::EndLine(LogTime now, std::string& out) {
  if (!line_open_) out += StampText(now);  // a line that was empty
  out += '\n';
  line_open_ = false;
  cr_pending_ = false;
}

void LogLineSplitter::TextByte(uint8_t c, LogTime now, std::string& out) {
  switch (c) {
    case kLf:
    case kVt:
    case kFf:
      EndLine(now, out);
      return;
    case kCr:
      // Of several CRs in a row the first sets the time, so repeats do not put off the line end in
      // Tick.
      if (!cr_pending_) cr_at_ms_ = now.monotonic_ms;
      cr_pending_ = true;
      return;
    default: break;
  }
  if ((c < 0x20 && c != kTab) || c == kDel) return;  // BEL, BS, NUL and the like
  // Text after a CR means that no LF belongs to it: "10%", CR, "20%" become two lines.
  if (cr_pending_) EndLine(now, out);
  if (!line_open_) {
    out += StampText(now);
    out += ' ';
    line_open_ = true;
  }
  out += static_cast<char>(c);
}

void LogLineSplitter::Feed(const uint8_t* data, size_t length, LogTime now, std::string& out) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = data[i];
    // Inside a sequence, CAN and SUB cancel it and ESC starts another; the
    // other controls act as they do outside it. A string swallows them.
    if (state_ != State::kText && state_ != State::kString && state_ != State::kStringEscape) {
      if (c == kCan || c == kSub) {
        state_ = State::kText;
        continue;
      }
      if (c == kEsc) {
        state_ = State::kEscape;
        continue;
      }
      if (c < 0x20) {
        TextByte(c, now, out);
        continue;
      }
    }
    switch (state_) {
      case State::kText:
        if (c == kEsc) {
          state_ = State::kEscape;
        } else {
          TextByte(c, now, out);
        }
        break;
      case State::kEscape:
        if (c == '[') {
          state_ = State::kCsi;
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          state_ = State::kString;
          // Only a string begun by ']' may end with BEL; in the others BEL is swallowed like the
          // rest.
          string_ends_with_bel_ = c == ']';
        } else if (IsIntermediate(c)) {
          state_ = State::kEscapeIntermediate;
        } else {
          state_ = State::kText;  // a final byte, or nothing a sequence holds
        }
        break;
      case State::kEscapeIntermediate:
        if (!IsIntermediate(c)) state_ = State::kText;
        break;
      case State::kCsi:
        if (IsCsiParameter(c)) break;
        state_ = State::kText;  // its final byte, or a byte that breaks it off
        break;
      case State::kString:
        if (c == kEsc) {
          state_ = State::kStringEscape;
        } else if (c == kBel && string_ends_with_bel_) {
          state_ = State::kText;
        } else if (c == kCan || c == kSub) {
          state_ = State::kText;
        }
        break;
      case State::kStringEscape:
        // ESC and a backslash end the string. A second ESC keeps waiting for the backslash, and
        // another byte leads back into the string.
        if (c == '\\') {
          state_ = State::kText;
        } else if (c != kEsc) {
          state_ = State::kString;
        }
        break;
    }
  }
}

bool LogLineSplitter::Tick(LogTime now, std::string& out) {
  if (cr_pending_ && now.monotonic_ms - cr_at_ms_ >= kCrWaitMs) EndLine(now, out);
  return line_open_ || cr_pending_;
}

}  // namespace talvern
