#pragma once
// The block checks the engines share: an arithmetic sum, CRC-16/XMODEM and
// CRC-32 (table driven) and the Kermit CRC (bitwise).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvern {

enum class CheckType : uint8_t { NoCheck = 0, Checksum = 1, Checksum2 = 2, Crc16 = 3, Crc32 = 4, CrcKermit = 5 };

// "No check", "Checksum", "Checksum2", "Crc16", "Crc32", "Crckermit".
std::string_view CheckTypeName(CheckType type);

extern const std::array<uint16_t, 256> Crc16Table;
extern const std::array<uint32_t, 256> Crc32Table;

constexpr uint16_t UpdateSum(uint8_t c, uint16_t sum) { return static_cast<uint16_t>(sum + c); }

inline uint16_t UpdateCrc16(uint8_t c, uint16_t crc) {
  return static_cast<uint16_t>(((crc << 8) & 0xFFFF) ^ Crc16Table[crc >> 8] ^ c);
}

// CRC-16/XMODEM of a whole block, the value UpdateCrc16 gives after the
// block and two zero bytes; eight bytes a step.
uint16_t Crc16Of(const uint8_t* data, std::size_t n);

inline uint32_t UpdateCrc32(uint8_t c, uint32_t crc) { return Crc32Table[(crc ^ c) & 0xFF] ^ (crc >> 8); }

// UpdateCrc32 over `n` bytes in turn; eight bytes a step.
uint32_t UpdateCrc32(const uint8_t* data, std::size_t n, uint32_t crc);

constexpr uint16_t UpdateCrcKermit(uint8_t c, uint16_t crc) {
  for (int i = 0; i < 8; ++i) {
    crc = ((crc ^ c) & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    c = static_cast<uint8_t>(c >> 1);
  }
  return crc;
}

}  // namespace talvern
