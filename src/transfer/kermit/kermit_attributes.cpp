/*
 * Writes and reads the data field of Kermit attribute packets, a run of items each made of a tag,
 * a length character and a value. EncodeAttributes appends the known attributes through Put, which
 * leaves out an item that does not fit. DecodeAttributes walks the same layout and picks out size
 * and date, using Digits and ParseDate to check the values.
 */
#include "transfer/kermit/kermit_attributes.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos/dos_files.h"
#include "transfer/kermit/kermit_packet.h"

namespace talvern::kermit {
namespace {

bool Put(uint8_t tag, const std::string& value, uint8_t* out, std::size_t room, std::size_t& n) {
  // The length must fit one printable character: 94 becomes 126, the last of them. Testing the
  // room first means an item goes in whole or not at all.
  if (value.size() > 94 || n + 2 + value.size() > room) return false;
  out[n++] = tag;
  out[n++] = ToChar(static_cast<uint8_t>(value.size()));
  std::memcpy(out + n, value.data(), value.size());
  n += value.size();
  return true;
}

bool Digits(const uint8_t* p, std::size_t n, int64_t& value) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow 63 bits.
  if (n == 0 || n > 18) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + (p[i] - '0');
  }
  return true;
}

// "[yy]yymmdd[ hh:mm[:ss]]", taken as UTC like every date of this program.
int64_t ParseDate(const uint8_t* p, std::size_t n) {
  std::size_t date_len = 0;
  while (date_len < n && p[date_len] != ' ') ++date_len;
  if (date_len != 8 && date_len != 6) return 0;
  int64_t ymd = 0;
  if (!Digits(p, date_len, ymd)) return 0;
  int64_t year = ymd / 10000;
  // Two-digit years turn at 70: 69 is 2069 and 70 is 1970.
  if (date_len == 6) year += year < 70 ? 2000 : 1900;
  const auto month = static_cast<unsigned>(ymd / 100 % 100), day = static_cast<unsigned>(ymd % 100);
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  int64_t seconds = 0;
  if (date_len < n) {
    const uint8_t* t = p + date_len + 1;
    const std::size_t tn = n - date_len - 1;
    int64_t h = 0, m = 0, s = 0;
    // The length test comes first, so the colon and digits are read only when present; a malformed
    // time voids the whole date.
    if (tn < 5 || t[2] != ':' || !Digits(t, 2, h) || !Digits(t + 3, 2, m)) return 0;
    // Seconds are optional and read only from eight characters on; 60 is let through below for a
    // leap second.
    if (tn >= 8 && (t[5] != ':' || !Digits(t + 6, 2, s))) return 0;
    if (h > 23 || m > 59 || s > 60) return 0;
    seconds = h * 3600 + m * 60 + s;
  }
  return platform::DaysFromCivil(year, month, day) * 86400 + seconds;
}

}  // namespace

std::size_t EncodeAttributes(const FileAttributes& a, uint8_t* out, std::size_t room) {
  std::size_t n = 0;
  Put('"', "B8", out, room, n);
  if (a.size >= 0) {
    Put('1', std::to_string(a.size), out, room, n);
    // Rounded up to whole kilobytes: 1024 bytes give 1 and 1025 give 2.
    Put('!', std::to_string((a.size + 1023) / 1024), out, room, n);
  }
  if (a.date > 0) {
    int64_t year = 0;
    unsigned month = 0, day = 0;
    // Days and the rest of the day are split apart: 90061 is day 1 and 3661 seconds, written
    // "19700102 01:01:01".
    platform::CivilFromDays(a.date / 86400, year, month, day);
    const int64_t s = a.date % 86400;
    char text[32];
    std::snprintf(text, sizeof text, "%04lld%02u%02u %02lld:%02lld:%02lld", static_cast<long long>(year), month, day,
                  static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                  static_cast<long long>(s % 60));
    Put('#', text, out, room, n);
  }
  if (a.mode != 0) {
    char text[16];
    // Only the nine permission bits go out, in octal: 0100644 is sent as "644".
    std::snprintf(text, sizeof text, "%o", a.mode & 0777);
    // The mode as Unix writes it, for a peer of the same system.
    Put('.', "U1", out, room, n);
    Put(',', text, out, room, n);
  }
  return n;
}

FileAttributes DecodeAttributes(const uint8_t* data, std::size_t n) {
  FileAttributes a;
  // Kept apart until all items are read, so an exact size wins whichever of the two comes first.
  int64_t kilobytes = -1;
  for (std::size_t i = 0; i + 1 < n;) {
    const uint8_t tag = data[i];
    const std::size_t len = UnChar(data[i + 1]);
    // With a bad length the next item cannot be found, so reading stops and what was decoded so
    // far stands.
    if (data[i + 1] < 32 || i + 2 + len > n) break;
    const uint8_t* value = data + i + 2;
    int64_t v = 0;
    switch (tag) {
      case '1':
        if (Digits(value, len, v)) a.size = v;
        break;
      case '!':
        if (Digits(value, len, v)) kilobytes = v;
        break;
      case '#': a.date = ParseDate(value, len); break;
      default: break;
    }
    // Unknown tags are stepped over by their length, like the known ones.
    i += 2 + len;
  }
  if (a.size < 0 && kilobytes >= 0) a.size = kilobytes * 1024;
  return a;
}

}  // namespace talvern::kermit
