/*
 * Builds the two 256-entry tables that UpdateCrc16 and UpdateCrc32 index, as constants worked out
 * at compile time, and gives each check type its display name.
 */
#include "transfer/block_check.h"

namespace talvern {
namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    // For i = 1 the set bit reaches 0x8000 after seven shifts, so only the eighth step folds in
    // 0x1021; the cast below drops the bits above 15.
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

}  // namespace

const std::array<uint16_t, 256> Crc16Table = MakeCrc16Table();
const std::array<uint32_t, 256> Crc32Table = MakeCrc32Table();

static_assert(MakeCrc16Table()[1] == 0x1021 && MakeCrc16Table()[255] == 0x1EF0);
static_assert(MakeCrc32Table()[1] == 0x77073096u && MakeCrc32Table()[255] == 0x2D02EF8Du);

std::string_view CheckTypeName(CheckType type) {
  static constexpr std::string_view kNames[] = {"No check", "Checksum", "Checksum2", "Crc16", "Crc32", "Crckermit"};
  const auto i = static_cast<unsigned>(type);
  // A value outside the enum yields an empty view.
  return i < 6 ? kNames[i] : std::string_view();
}

}  // namespace talvern
