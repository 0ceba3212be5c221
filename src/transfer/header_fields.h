#pragma once
// Numeric and date fields of the batch protocols' file headers.
#include <cstdint>
#include <string>
#include <string_view>

namespace talvern {

// Hours east of UTC applied by the date conversions; this program keeps 0.
inline constexpr int TimeZoneHours = 0;

// Trailing characters <= 32 go, then the leading run of characters <= 32 or "0".
std::string StripNumberField(std::string_view s);

// Exactly 12 octal digits, most significant first (64-bit values above
// 8^12 - 1 keep their low 36 bits: no date before 2107 needs more).
std::string OctalText(uint64_t value);

// Octal value of a stripped field: false for a bad digit or a value that does
// not fit 63 bits. An empty field is 0 (and true).
bool ParseOctal(std::string_view s, int64_t& value);
// The same, 0 for any field that does not parse.
int64_t OctalValue(std::string_view s);
// Decimal value: false for a non-digit or a value past 63 bits.
bool ParseDecimal(std::string_view s, int64_t& value);

// Packed DOS date/time -> seconds since 1970; 0 when the packed form is not a
// valid date.
int64_t DosTimeToUnix(uint32_t packed);
// Seconds since 1970 -> packed DOS date/time; 0 outside 1980..2107.
uint32_t UnixToDosTime(int64_t seconds);

}  // namespace talvern
