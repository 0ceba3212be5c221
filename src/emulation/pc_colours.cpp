/*
 * Reduces palette entries and RGB values to PC colour numbers: entries with a direct counterpart
 * go through kPcColour, the others become RGB and take the closest palette colour.
 */
#include "emulation/pc_colours.h"

#include <climits>

namespace talvern {
namespace {

// The sixteen PC colours as a VGA shows them, by PC colour number.
constexpr Rgb kPcPalette[16] = {
    {0, 0, 0},      {0, 0, 170},    {0, 170, 0},    {0, 170, 170},  {170, 0, 0},    {170, 0, 170},
    {170, 85, 0},   {170, 170, 170}, {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},  {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
};

}  // namespace

uint8_t NearestPcColour(Rgb c, int count) {
  uint8_t best = 0;
  int best_distance = INT_MAX;
  for (int i = 0; i < count; ++i) {
    const Rgb& p = kPcPalette[i];
    const int d = (c.r - p.r) * (c.r - p.r) + (c.g - p.g) * (c.g - p.g) + (c.b - p.b) * (c.b - p.b);
    // The comparison is strict, so on a tie the lower colour number wins.
    if (d < best_distance) {
      best_distance = d;
      best = static_cast<uint8_t>(i);
    }
  }
  return best;
}

Rgb Palette256(int n) {
  if (n < 16) return kPcPalette[kPcColour[n & 7] | (n >= 8 ? kIntensityBit : 0)];
  if (n < 232) {
    static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
    n -= 16;
    // Entry 208 is 192 here, which gives the levels 5, 2 and 0: {255, 135, 0}.
    return {kLevels[n / 36], kLevels[n / 6 % 6], kLevels[n % 6]};
  }
  const int grey = 8 + (n - 232) * 10;
  return {grey, grey, grey};
}

uint8_t PcColourOfPaletteEntry(int n, int count) {
  // With 8 colours a bright entry goes by distance instead: entry 9, {255, 85, 85}, becomes 6.
  if (n < 16 && (n < 8 || count == 16)) return static_cast<uint8_t>(kPcColour[n & 7] | (n >= 8 ? kIntensityBit : 0));
  return NearestPcColour(Palette256(n), count);
}

}  // namespace talvern
