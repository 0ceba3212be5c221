/*
 * Checks the block-check routines against fixed results and against each other. The byte-at-a-time
 * updates are first held to known values, then serve as the reference for the whole-buffer forms.
 * CRC-32 runs start from all ones and are complemented by the caller.
 */
#include "transfer/block_check.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace talvern {
namespace {

constexpr std::string_view kNine = "123456789";

TEST(BlockCheck, StandardCheckValuesOverNineDigits) {
  uint16_t sum = 0, crc16 = 0, kermit = 0;
  uint32_t crc32 = 0xFFFFFFFFu;
  for (char ch : kNine) {
    const auto c = static_cast<uint8_t>(ch);
    sum = UpdateSum(c, sum);
    crc16 = UpdateCrc16(c, crc16);
    crc32 = UpdateCrc32(c, crc32);
    kermit = UpdateCrcKermit(c, kermit);
  }
  // The last two bytes count in full only once sixteen zero bits have followed them; Crc16Of needs
  // no such step from its caller.
  crc16 = UpdateCrc16(0, UpdateCrc16(0, crc16));  // the augmented form
  EXPECT_EQ(sum & 0xFF, 0xDD);
  EXPECT_EQ(crc16, 0x31C3);
  EXPECT_EQ(~crc32, 0xCBF43926u);
  EXPECT_EQ(kermit, 0x2189);

  // The receiver's residue after folding in the complemented check.
  const uint32_t check = ~crc32;
  // The check goes in low byte first; the residue is then the same constant whatever the message
  // was.
  for (int i = 0; i < 4; ++i) crc32 = UpdateCrc32(static_cast<uint8_t>(check >> (8 * i)), crc32);
  EXPECT_EQ(crc32, 0xDEBB20E3u);
}

TEST(BlockCheck, AWholeBlocksCrcIsTheBytewiseOne) {
  std::vector<uint8_t> data(1030);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  EXPECT_EQ(Crc16Of(reinterpret_cast<const uint8_t*>(kNine.data()), kNine.size()), 0x31C3);
  // The lengths straddle 8 and 16; for none, the zero register stays zero through both padding
  // bytes.
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 128, 1023, 1024, 1030}) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) crc = UpdateCrc16(data[i], crc);
    crc = UpdateCrc16(0, UpdateCrc16(0, crc));
    EXPECT_EQ(Crc16Of(data.data(), n), crc) << n << " bytes";
  }
}

TEST(BlockCheck, ARunsCrc32IsTheBytewiseOne) {
  std::vector<uint8_t> data(1030);
  uint32_t x = 54321;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  EXPECT_EQ(~UpdateCrc32(reinterpret_cast<const uint8_t*>(kNine.data()), kNine.size(), 0xFFFFFFFFu), 0xCBF43926u);
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 128, 1023, 1024, 1030}) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) crc = UpdateCrc32(data[i], crc);
    // Both sides are uncomplemented registers, so length 0 must hand back the starting value.
    EXPECT_EQ(UpdateCrc32(data.data(), n, 0xFFFFFFFFu), crc) << n << " bytes";
  }
}

TEST(BlockCheck, TablesAndNames) {
  EXPECT_EQ(Crc16Table[1], 0x1021);
  EXPECT_EQ(Crc16Table[255], 0x1EF0);
  EXPECT_EQ(Crc32Table[1], 0x77073096u);
  EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);
  EXPECT_EQ(CheckTypeName(CheckType::CrcKermit), "Crckermit");
  EXPECT_EQ(CheckTypeName(CheckType::NoCheck), "No check");
}

TEST(BlockCheck, CtrlZBlockSumsToZero) {
  uint16_t sum = 0;
  for (int i = 0; i < 128; ++i) sum = UpdateSum(0x1A, sum);
  // 128 * 26 = 3328 = 0x0D00, so the low byte alone matches that of an all-zero block.
  EXPECT_EQ(sum, 0x0D00);
  EXPECT_EQ(sum & 0xFF, 0);
}

}  // namespace
}  // namespace talvern
