#pragma once
// Alt-H: raw bytes typed in hex go out on the line ("1b 5b 41" sends
// ESC [ A), for binary protocols and for keys a keyboard has not got.
#include <string>
#include <string_view>

namespace talvern {

// Pairs of hex digits, blanks (and commas) between pairs allowed, letter
// case aside: "1b 5b 41", "1B5B41", "0x1b,0x5b". False with why in `error`.
bool ParseHexBytes(std::string_view text, std::string& bytes, std::string& error);

void HexSendCommand();

}  // namespace talvern
