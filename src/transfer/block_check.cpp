/*
 * Computes CRC-16 and CRC-32 over whole blocks from tables built at compile time. Each block
 * function folds eight bytes a step through eight slices, then takes the remaining bytes singly
 * through slice 0. The two exported tables serve the one-byte updates in the header.
 */
#include "transfer/block_check.h"

namespace talvern {
namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    // Bits above 15 pile up in `r` but never affect the test, and the cast drops them: 1 starts as
    // 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x11021, stored as 0x1021.
    for (int b = 0; b < 8; ++b) r = (r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1);
    t[i] = static_cast<uint16_t>(r);
  }
  return t;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int b = 0; b < 8; ++b) r = (r & 1) ? ((r >> 1) ^ 0xEDB88320u) : (r >> 1);
    t[i] = r;
  }
  return t;
}

// Slice k: the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 8> MakeCrc16Slices() {
  std::array<std::array<uint16_t, 256>, 8> t{};
  t[0] = MakeCrc16Table();
  for (int k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t v = t[k - 1][i];
      // Runs one more zero byte through the register: for byte 1, 0x1021 becomes 0x2100 ^
      // t[0][0x10], which is 0x2100 ^ 0x1231 = 0x3331.
      t[k][i] = static_cast<uint16_t>((v << 8) ^ t[0][v >> 8]);
    }
  }
  return t;
}

constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16Slices = MakeCrc16Slices();

// Slice k: the reflected CRC-32 register after a byte and k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrc32Slices() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  t[0] = MakeCrc32Table();
  for (int k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> kCrc32Slices = MakeCrc32Slices();

}  // namespace

uint16_t Crc16Of(const uint8_t* data, std::size_t n) {
  const auto& t = kCrc16Slices;
  unsigned crc = 0;
  for (; n >= 8; n -= 8, data += 8) {
    // The 16-bit register reaches only the first two bytes. The first byte has seven behind it,
    // hence slice 7, and the last has none, hence slice 0.
    crc = t[7][data[0] ^ (crc >> 8)] ^ t[6][data[1] ^ (crc & 0xFF)] ^ t[5][data[2]] ^ t[4][data[3]] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  // The data byte goes into the index, so no closing zero bytes are needed; the mask keeps `crc >>
  // 8` within the table.
  for (; n > 0; --n, ++data) crc = ((crc << 8) & 0xFFFF) ^ t[0][(crc >> 8) ^ *data];
  return static_cast<uint16_t>(crc);
}

uint32_t UpdateCrc32(const uint8_t* data, std::size_t n, uint32_t crc) {
  const auto& t = kCrc32Slices;
  for (; n >= 8; n -= 8, data += 8) {
    // Assembled by shifts, so the result does not depend on the machine's byte order.
    const uint32_t lo = crc ^ (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                               uint32_t{data[3]} << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][data[4]] ^
          t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  for (; n > 0; --n, ++data) crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
  // No inversion at either end: the caller supplies the start value, and a result can be passed
  // back in to continue over the next piece.
  return crc;
}

const std::array<uint16_t, 256> Crc16Table = MakeCrc16Table();
const std::array<uint32_t, 256> Crc32Table = MakeCrc32Table();

static_assert(MakeCrc16Table()[1] == 0x1021 && MakeCrc16Table()[255] == 0x1EF0);
static_assert(MakeCrc32Table()[1] == 0x77073096u && MakeCrc32Table()[255] == 0x2D02EF8Du);

std::string_view CheckTypeName(CheckType type) {
  static constexpr std::string_view kNames[] = {"No check", "Checksum", "Checksum2", "Crc16", "Crc32", "Crckermit"};
  const auto i = static_cast<unsigned>(type);
  // kNames follows the enum's order; a value past its end gives an empty view.
  return i < 6 ? kNames[i] : std::string_view();
}

}  // namespace talvern
