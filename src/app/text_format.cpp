/*
 * Builds short fixed-capacity strings for display. The padding functions pass their widths through
 * Width, which turns a negative into 0, and Centre relies on PadTo for the blanks on the right. No
 * function here keeps state between calls.
 */
#include "app/text_format.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace talvern {

namespace {

std::size_t Width(int width) { return width > 0 ? static_cast<std::size_t>(width) : 0; }

String255 Blanks(std::size_t n) {
  String255 out;
  for (std::size_t i = 0; i < n && out.push_back(' '); ++i) {
  }
  return out;
}

}  // namespace

String255 PadTo(std::string_view text, int width) {
  const std::size_t w = Width(width);
  String255 out(text.substr(0, w));
  // The push_back test ends the loop once the string is full; without it, a width above the
  // capacity would never be reached.
  while (out.size() < w && out.push_back(' ')) {
  }
  return out;
}

String255 Centre(std::string_view text, int width) {
  const std::size_t w = Width(width);
  if (text.size() >= w) return String255(text.substr(0, w));
  // Each half is rounded down on its own: width 10 and length 3 give 5 - 1 = 4 blanks before the
  // text and 3 after.
  String255 out = Blanks(w / 2 - text.size() / 2);
  out.Append(text);
  return PadTo(out.view(), width);
}

String255 RightAlign(std::string_view text, int width) {
  const std::size_t w = Width(width);
  if (text.size() >= w) return String255(text);
  String255 out = Blanks(w - text.size());
  out.Append(text);
  return out;
}

String255 FormatMinSec(int32_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
  return String255(text);
}

FixedString<8> FormatDatePicture(int year, int month, int day) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", month % 100, day % 100, year % 100);
  return FixedString<8>(text);
}

FixedString<5> FormatTimePicture(int hour, int minute) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d", hour % 100, minute % 100);
  return FixedString<5>(text);
}

String255 FormatDateTime(uint32_t dos_date_time) {
  // For example, 0x58216BC0 splits into date 0x5821 (year 44, month 1, day 1) and time 0x6BC0
  // (13:30), giving "01/01/24 13:30".
  const uint32_t date = dos_date_time >> 16;
  const uint32_t time = dos_date_time & 0xFFFF;
  String255 out(FormatDatePicture(static_cast<int>(1980 + (date >> 9)), static_cast<int>((date >> 5) & 0x0F),
                                  static_cast<int>(date & 0x1F))
                    .view());
  out.push_back(' ');
  out.Append(FormatTimePicture(static_cast<int>(time >> 11), static_cast<int>((time >> 5) & 0x3F)).view());
  return out;
}

bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

bool FileExists(std::string_view name) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  return !name.empty() && ::stat(std::string(name).c_str(), &st) == 0;
}

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

String255 UpperCase(std::string_view text) {
  String255 out(text);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = UpCase(out[i]);
  return out;
}

String255 DecimalText(int64_t value) { return String255(std::to_string(value)); }

String255 FixedText(double value, int width, int decimals) {
  char text[96];
  // Negatives become 0 because printf would read a negative width as left alignment and a negative
  // precision as the default of six digits.
  std::snprintf(text, sizeof text, "%*.*f", width < 0 ? 0 : width, decimals < 0 ? 0 : decimals, value);
  return String255(text);
}

}  // namespace talvern
