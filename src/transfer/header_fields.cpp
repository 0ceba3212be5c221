/*
 * Turns the text fields of a header into numbers and back, and shifts DOS dates by TimeZoneHours.
 * The parsers zero the result first and store it only on success, so a failed call leaves 0.
 */
#include "transfer/header_fields.h"

#include <limits>

#include "platform/dos/dos_files.h"

namespace talvern {

std::string StripNumberField(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= 32) s.remove_suffix(1);
  while (!s.empty() && (static_cast<uint8_t>(s.front()) <= 32 || s.front() == '0')) s.remove_prefix(1);
  // A field of zeros and blanks alone ends up empty, which ParseOctal reads as 0.
  return std::string(s);
}

std::string OctalText(uint64_t value) {
  std::string out(12, '0');
  for (int i = 11; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  return out;
}

bool ParseOctal(std::string_view s, int64_t& value) {
  const std::string t = StripNumberField(s);
  value = 0;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '7') return false;
    // Tested before the shift: v up to 2^60 - 1 leaves room for three more bits within 63.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 3)) return false;
    v = (v << 3) | static_cast<uint64_t>(c - '0');
  }
  value = static_cast<int64_t>(v);
  return true;
}

int64_t OctalValue(std::string_view s) {
  int64_t v = 0;
  return ParseOctal(s, v) ? v : 0;
}

bool ParseDecimal(std::string_view s, int64_t& value) {
  value = 0;
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // With 922337203685477580 in v a 7 still fits, but an 8 lowers the limit to 922337203685477579
    // and fails.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

int64_t DosTimeToUnix(uint32_t packed) {
  int64_t seconds = 0;
  if (!platform::UnpackDosTime(packed, seconds)) return 0;
  return seconds - int64_t{TimeZoneHours} * 3600;
}

uint32_t UnixToDosTime(int64_t seconds) { return platform::PackDosTime(seconds + int64_t{TimeZoneHours} * 3600); }

}  // namespace talvern
