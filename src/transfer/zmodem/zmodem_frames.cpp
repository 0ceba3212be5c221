/*
 * Turns ZMODEM headers and data into bytes fit for the line, escaping those that flow control or a
 * modem could act on. The escape table is built first, then consulted for data and binary headers;
 * hex headers bypass it. The caller holds the last byte written, so the '@' CR rule carries over
 * from one Encode call to the next.
 */
#include "transfer/zmodem/zmodem_frames.h"

#include <cstring>

#include "transfer/block_check.h"

namespace talvern::zmodem {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void EscapeTable::Build(bool escape_controls) {
  for (int b = 0; b < 256; ++b) {
    const bool flow = b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 || b == 0x93;
    // The mask picks 0x00-0x1F and 0x80-0x9F, the control codes without and with the high bit.
    escape_[b] = flow || (escape_controls && (b & 0x60) == 0);
    // CR is marked without being escaped outright, since only Encode knows whether an '@' came
    // before it.
    special_[b] = escape_[b] || (b & 0x7F) == kCr;
  }
}

// `out` needs room for 2n bytes, as each byte may gain a ZDLE.
std::size_t EscapeTable::Encode(const uint8_t* data, std::size_t n, uint8_t* out, uint8_t& last) const {
  uint8_t* p = out;
  for (std::size_t i = 0; i < n; ++i) {
    // Eight bytes at a time while none of them needs a look of its own.
    while (i + 8 <= n) {
      const uint8_t* q = data + i;
      if (special_[q[0]] | special_[q[1]] | special_[q[2]] | special_[q[3]] | special_[q[4]] | special_[q[5]] |
          special_[q[6]] | special_[q[7]]) {
        break;
      }
      std::memcpy(p, q, 8);
      p += 8;
      i += 8;
      // An '@' that ends this run must still be seen by a CR after it.
      last = q[7];
    }
    if (i == n) break;
    const uint8_t b = data[i];
    // "@" CR must never reach a remote modem as the end of a command line.
    if (escape_[b] || ((b & 0x7F) == kCr && (last & 0x7F) == '@')) {
      *p++ = kZdle;
      last = static_cast<uint8_t>(b ^ 0x40);
    } else {
      last = b;
    }
    *p++ = last;
  }
  return static_cast<std::size_t>(p - out);
}

std::size_t BuildHexHeader(uint8_t type, const uint8_t data[4], uint8_t* out) {
  uint8_t* p = out;
  *p++ = kZpad;
  *p++ = kZpad;
  *p++ = kZdle;
  *p++ = kHex;
  uint16_t crc = 0;
  auto put = [&](uint8_t v) {
    *p++ = static_cast<uint8_t>(kHexDigits[v >> 4]);
    *p++ = static_cast<uint8_t>(kHexDigits[v & 0x0F]);
  };
  put(type);
  crc = UpdateCrc16(type, crc);
  for (int i = 0; i < 4; ++i) {
    put(data[i]);
    crc = UpdateCrc16(data[i], crc);
  }
  // Two zero bytes push the last data bits through the CRC register.
  crc = UpdateCrc16(0, UpdateCrc16(0, crc));
  put(static_cast<uint8_t>(crc >> 8));
  put(static_cast<uint8_t>(crc));
  *p++ = kCr;
  *p++ = kLf | 0x80;
  if (type != ZFIN && type != ZACK) *p++ = kXon;
  return static_cast<std::size_t>(p - out);
}

std::size_t BuildBinaryHeader(uint8_t type, const uint8_t data[4], bool crc32, const EscapeTable& table,
                              uint8_t& last, uint8_t* out) {
  uint8_t raw[9];
  raw[0] = type;
  for (int i = 0; i < 4; ++i) raw[1 + i] = data[i];
  std::size_t n = 5;
  if (crc32) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < 5; ++i) crc = UpdateCrc32(raw[i], crc);
    // CRC-32 goes out complemented and low byte first, CRC-16 high byte first.
    crc = ~crc;
    for (int i = 0; i < 4; ++i) raw[n++] = static_cast<uint8_t>(crc >> (8 * i));
  } else {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < 5; ++i) crc = UpdateCrc16(raw[i], crc);
    crc = UpdateCrc16(0, UpdateCrc16(0, crc));
    raw[n++] = static_cast<uint8_t>(crc >> 8);
    raw[n++] = static_cast<uint8_t>(crc);
  }
  out[0] = kZpad;
  out[1] = kZdle;
  out[2] = crc32 ? kBinary32 : kBinary16;
  last = out[2];
  return 3 + table.Encode(raw, n, out + 3, last);
}

uint8_t HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // Anything else, capitals included, reads as 0, so a caller cannot tell it from a real '0'.
  return 0;
}

}  // namespace talvern::zmodem
