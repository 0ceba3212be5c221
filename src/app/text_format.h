#pragma once
// Text formatting shared by the dialogs, the message row and the progress
// windows: padding, centring, right alignment, times and the DOS date pictures.
#include <cstdint>
#include <string_view>

#include "platform/support/fixed_string.h"

namespace talvern {

// Exactly `width` characters: blanks appended, or the text cut.
String255 PadTo(std::string_view text, int width);
// (width div 2) - (length div 2) blanks before a shorter text, then padded to
// `width`; a text of `width` or more is cut to `width`.
String255 Centre(std::string_view text, int width);
// Blanks before a shorter text up to `width`; a longer one is left unchanged.
String255 RightAlign(std::string_view text, int width);
// Minutes (no hours, no limit) ":" two-digit seconds: 75 -> "1:15".
String255 FormatMinSec(int32_t seconds);

// The date pictures: "mm/dd/yy" and "hh:mm", every field two digits with a
// leading zero (the year is taken modulo 100).
FixedString<8> FormatDatePicture(int year, int month, int day);
FixedString<5> FormatTimePicture(int hour, int minute);
// A DOS packed date and time (date in the high word: bits 15-9 year - 1980,
// 8-5 month, 4-0 day; time in the low word: 15-11 hour, 10-5 minute, 4-0
// seconds / 2) as "mm/dd/yy hh:mm".
String255 FormatDateTime(uint32_t dos_date_time);

// True when the text holds "*" or "?".
bool HasWildcard(std::string_view text);
// True when the name's attributes can be read (a directory counts).
bool FileExists(std::string_view name);

// Each character through the platform's (ASCII) upper-casing.
String255 UpperCase(std::string_view text);
char UpCase(char c);

// Decimal text of an integer.
String255 DecimalText(int64_t value);
// Fixed-point text with `decimals` digits after the point, right-aligned in
// `width` (a wider result is not cut).
String255 FixedText(double value, int width, int decimals);

}  // namespace talvern
