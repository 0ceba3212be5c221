#pragma once
// What a received Unicode character shows as on the PC's screen: its code
// page 437 glyph when CP437 has it (the symbols of 0x01-0x1F and 0x7F too,
// they are glyphs on the screen), otherwise a close glyph (a heavy or
// rounded box line as the plain one, typographic quotes and dashes as
// ASCII), otherwise '?'.
#include <cstdint>

namespace talvern {

uint8_t Cp437GlyphBeyondAscii(char32_t code_point);

inline uint8_t Cp437Glyph(char32_t code_point) {
  if (code_point >= 0x20 && code_point < 0x7F) return static_cast<uint8_t>(code_point);
  return Cp437GlyphBeyondAscii(code_point);
}

}  // namespace talvern
