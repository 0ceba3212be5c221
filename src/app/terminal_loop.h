#pragma once
// The main screen: received characters to the terminal window (through the
// ANSI emulator or as plain text) and the capture file, typed keys to the
// line, command keys to their commands. Returns after a confirmed Alt-X.

#include <cstdint>

namespace talvern {

void TerminalLoop();

// What the loop does with one extended key; false when the key is not a
// command (its scan code is then sent as a character). Sets `quit` for Alt-X.
bool RunCommandKey(uint8_t scan, bool& quit);

}  // namespace talvern
