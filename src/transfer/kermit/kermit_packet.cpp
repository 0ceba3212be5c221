/*
 * Builds Kermit packets and their block checks, and converts data bytes to and from their prefixed
 * form on the line. Encoding works one unit at a time, a unit being a character with its prefixes,
 * and the decoder undoes the prefixes in the same order. All functions work on the caller's
 * buffers and keep no state, so both directions can share them.
 */
#include "transfer/kermit/kermit_packet.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "transfer/block_check.h"

namespace talvern::kermit {
namespace {

// The CRC's eight steps for each byte value, done once.
constexpr std::array<uint16_t, 256> kCrcTable = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = UpdateCrcKermit(static_cast<uint8_t>(i), 0);
  return t;
}();

}  // namespace

// Passing the previous result as `value` continues a check over data that comes in pieces; a new
// one starts from 0.
uint16_t RunCheck(uint8_t chkt, const uint8_t* p, std::size_t n, uint16_t value) {
  if (chkt == '3') {
    for (std::size_t i = 0; i < n; ++i) value = static_cast<uint16_t>((value >> 8) ^ kCrcTable[(value ^ p[i]) & 0xFF]);
    return value;
  }
  // Wrapping at 16 bits does no harm, as type 1 uses only the low 8 bits of the sum and type 2 the
  // low 12.
  for (std::size_t i = 0; i < n; ++i) value = static_cast<uint16_t>(value + p[i]);
  return value;
}

std::size_t CheckCharacters(uint8_t chkt, uint16_t value, uint8_t* out) {
  if (chkt == '3') {
    // The 16 bits split as 4, 6 and 6: 0x1234 gives 1, 8 and 52, sent as '!', '(' and 'T'.
    out[0] = ToChar(static_cast<uint8_t>((value >> 12) & 15));
    out[1] = ToChar(static_cast<uint8_t>((value >> 6) & 63));
    out[2] = ToChar(static_cast<uint8_t>(value & 63));
    return 3;
  }
  if (chkt == '2') {
    out[0] = ToChar(static_cast<uint8_t>((value >> 6) & 63));
    out[1] = ToChar(static_cast<uint8_t>(value & 63));
    return 2;
  }
  const uint8_t s = static_cast<uint8_t>(value);
  // Bits 6 and 7 are folded into the low six so that they still count: a sum of 0xC5 (197) gives
  // 197 + 3 = 200, and 200 & 63 = 8.
  out[0] = ToChar(static_cast<uint8_t>((s + (s >> 6)) & 63));
  return 1;
}

std::size_t MakeCheck(uint8_t chkt, const uint8_t* p, std::size_t n, uint8_t* out) {
  return CheckCharacters(chkt, RunCheck(chkt, p, n, 0), out);
}

bool NeedsControlPrefix(PrefixLevel level, uint8_t b) {
  const uint8_t low = b & 0x7F;
  if (low >= 32 && low != 127) return false;
  switch (level) {
    case PrefixLevel::All: return true;
    case PrefixLevel::Minimal: return low == kMark || low == 0x0D;
    case PrefixLevel::Cautious: break;
  }
  if (b == 0xFF) return true;
  switch (low) {
    case 0x00:   // NUL: dropped by some lines and terminal servers
    case kMark:  // the packet mark
    case 0x03:   // Ctrl-C: interrupts a peer in packet mode
    case 0x0D:   // CR: the usual end of a packet
    case 0x11:   // XON and XOFF: taken by software flow control
    case 0x13:
    case 0x1D:   // telnet's escape character
    case 0x7F: return true;
    default: return false;
  }
}

// The order is repeat, 8th bit, control. With '~', '&' and '#' in use, five bytes of 0x8D become
// "~%&#M". Without a repeat prefix `count` is ignored and one byte is encoded, so the caller must
// not pass a run then.
std::size_t EncodeUnit(const Prefixing& prefixing, uint8_t b, uint8_t count, uint8_t* out) {
  std::size_t n = 0;
  if (count > 1 && prefixing.rept != 0) {
    out[n++] = prefixing.rept;
    out[n++] = ToChar(count);
  }
  if (prefixing.qbin != 0 && (b & 0x80)) {
    out[n++] = prefixing.qbin;
    b &= 0x7F;
  }
  const uint8_t low = b & 0x7F;
  if ((low < 32 || low == 127) && NeedsControlPrefix(prefixing.level, b)) {
    out[n++] = prefixing.qctl;
    out[n++] = Ctl(b);
  } else if (low == prefixing.qctl || (prefixing.qbin != 0 && low == prefixing.qbin) ||
             (prefixing.rept != 0 && low == prefixing.rept)) {
    // A prefix character as data; with an 8th-bit prefix in use its high
    // form has just lost bit 7 above, without it travels as it is.
    out[n++] = prefixing.qctl;
    // Sent unchanged after the prefix, not through Ctl: the decoder maps back only 63 to 95, so
    // "##" comes out as '#'.
    out[n++] = b;
  } else {
    out[n++] = b;
  }
  return n;
}

// The same folding as a type 1 check, over LEN, SEQ, TYPE and the two length characters, so a
// reader can verify an extended length before relying on it.
uint8_t HeaderCheck(const uint8_t* header5) {
  unsigned s = 0;
  for (int i = 0; i < 5; ++i) s += header5[i];
  return ToChar(static_cast<uint8_t>((s + ((s & 192) >> 6)) & 63));
}

std::size_t BuildPacket(uint8_t type, uint8_t seq, const uint8_t* data, std::size_t n, uint8_t chkt, uint8_t* out) {
  const std::size_t check_len = CheckLength(chkt);
  std::size_t k = 0;
  out[k++] = kMark;
  const std::size_t first = k;
  if (n + 2 + check_len <= kMaxLen) {
    out[k++] = ToChar(static_cast<uint8_t>(n + 2 + check_len));
    out[k++] = ToChar(seq);
    out[k++] = type;
  } else {
    // A LEN of 0 marks the extended form, whose length counts data and check but not the header.
    // For 1000 characters with check 3 it is 1003 = 10 * 95 + 53.
    const std::size_t lenx = n + check_len;
    out[k++] = ToChar(0);
    out[k++] = ToChar(seq);
    out[k++] = type;
    out[k++] = ToChar(static_cast<uint8_t>(lenx / 95));
    out[k++] = ToChar(static_cast<uint8_t>(lenx % 95));
    out[k] = HeaderCheck(&out[first]);
    ++k;
  }
  for (std::size_t i = 0; i < n; ++i) out[k++] = data[i];
  // The check starts at LEN, leaving out the mark, and in a long packet also covers the header
  // check. Padding and EOL are not added here.
  k += MakeCheck(chkt, &out[first], k - first, &out[k]);
  return k;
}

std::size_t EncodeText(const Prefixing& prefixing, const uint8_t* text, std::size_t n, uint8_t* out,
                       std::size_t room, std::size_t& used) {
  std::size_t put = 0;
  used = 0;
  uint8_t unit[kMaxUnit];
  while (used < n) {
    const std::size_t len = EncodeUnit(prefixing, text[used], 1, unit);
    // A unit goes in whole or not at all, as a prefix cut off from its character could not be
    // decoded. `used` tells the caller where to resume.
    if (put + len > room) break;
    for (std::size_t i = 0; i < len; ++i) out[put++] = unit[i];
    ++used;
  }
  return put;
}

// False means a prefix with nothing after it or output beyond `capacity`; `out` may then already
// hold the first `decoded` bytes.
bool DecodeField(const Prefixing& prefixing, const uint8_t* in, std::size_t n, uint8_t* out, std::size_t capacity,
                 std::size_t& decoded) {
  decoded = 0;
  std::array<bool, 256> prefix{};
  prefix[prefixing.qctl] = true;
  if (prefixing.rept != 0) prefix[prefixing.rept] = true;
  if (prefixing.qbin != 0) prefix[prefixing.qbin] = true;
  std::size_t i = 0;
  while (i < n) {
    // Characters that stand for themselves go as a run.
    if (!prefix[in[i]]) {
      const std::size_t end = std::min(n, i + (capacity - decoded));
      std::size_t j = i;
      while (j < end && !prefix[in[j]]) ++j;
      // An empty run here means the output is full while input remains.
      if (j == i) return false;
      std::memcpy(out + decoded, in + i, j - i);
      decoded += j - i;
      i = j;
      continue;
    }
    std::size_t count = 1;
    uint8_t c = in[i++];
    if (prefixing.rept != 0 && c == prefixing.rept) {
      if (i + 1 >= n) return false;
      // The count is taken as it stands, even if it looks like a prefix: in "~&A" the '&' means 6,
      // giving six 'A's.
      count = UnChar(in[i++]);
      c = in[i++];
    }
    uint8_t high = 0;
    if (prefixing.qbin != 0 && c == prefixing.qbin) {
      if (i >= n) return false;
      high = 0x80;
      c = in[i++];
    }
    if (c == prefixing.qctl) {
      if (i >= n) return false;
      c = in[i++];
      // Only a control character's image is mapped back: a prefixed
      // prefix character (or its high form) stands for itself.
      const uint8_t low = c & 0x7F;
      // '?' turns back into DEL and '@' to '_' into 0 to 31, so "#M" gives CR.
      if (low >= 63 && low <= 95) c = Ctl(c);
    }
    c |= high;
    // Checked before writing, as a few input characters can expand to a long run.
    if (count > capacity - decoded) return false;
    for (std::size_t k = 0; k < count; ++k) out[decoded++] = c;
  }
  return true;
}

}  // namespace talvern::kermit
