#pragma once
// Code page 437, the PC's character set, as Unicode: what each screen byte
// looks like. 0x00 shows as a blank; 0x01-0x1F and 0x7F are the PC's
// symbols, never control characters.
#include <cstdint>
#include <optional>

namespace talvern::platform {

char32_t Cp437ToUnicode(uint8_t byte);

// The byte of code page 437 whose glyph is `code_point`: ASCII text and
// the characters of 0x80-0xFF. The symbols 0x01-0x1F/0x7F are not given
// back (a typed smiley is not a control character).
std::optional<uint8_t> Cp437FromUnicode(char32_t code_point);

// UTF-8 of `code_point` into `out`; the number of bytes (1-4).
int EncodeUtf8(char32_t code_point, char out[4]);

}  // namespace talvern::platform
