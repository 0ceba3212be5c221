#pragma once
// XMODEM blocks built by hand, as a sender puts them on the line.
#include <cstdint>
#include <string>

#include "transfer/block_check.h"

namespace talvern::testing {

// Block `number` holding `data` (padded with 0x1A to 128 or 1024 bytes),
// with a CRC-16 or an 8-bit checksum.
inline std::string XmodemBlock(uint8_t number, std::string data, bool crc) {
  const std::size_t len = data.size() > 128 ? 1024 : 128;
  data.resize(len, '\x1A');
  std::string out;
  out.push_back(len == 1024 ? '\x02' : '\x01');
  out.push_back(static_cast<char>(number));
  out.push_back(static_cast<char>(255 - number));
  out += data;
  if (crc) {
    uint16_t v = 0;
    for (char c : data) v = UpdateCrc16(static_cast<uint8_t>(c), v);
    v = UpdateCrc16(0, UpdateCrc16(0, v));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  } else {
    uint8_t s = 0;
    for (char c : data) s = static_cast<uint8_t>(s + static_cast<uint8_t>(c));
    out.push_back(static_cast<char>(s));
  }
  return out;
}

}  // namespace talvern::testing
