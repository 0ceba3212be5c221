#pragma once
// The sixteen colours of the PC's text attribute, and the colours of today's
// hosts (the 256-colour palette, 24-bit RGB) taken to the nearest of them.
#include <cstdint>

namespace talvern {

struct Rgb {
  int r, g, b;
};

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white)
// to PC colour numbers.
inline constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
inline constexpr uint8_t kIntensityBit = 0x08;

// The PC colour closest to `c` among the first `count` (8 for a background,
// which has no intensity bit).
uint8_t NearestPcColour(Rgb c, int count);

// Entry n (0-255) of the 256-colour palette: the 16 ANSI colours as a VGA
// shows them, a 6x6x6 cube, a ramp of 24 greys.
Rgb Palette256(int n);

// Palette entry n as a PC colour: 0-15 exactly, the rest the nearest of
// `count`.
uint8_t PcColourOfPaletteEntry(int n, int count);

}  // namespace talvern
