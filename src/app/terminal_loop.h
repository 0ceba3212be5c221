#pragma once
// The main screen: received characters to the terminal window (through the
// ANSI emulator or as plain text) and the capture file, typed keys to the
// line, command keys to their commands. Returns after a confirmed Alt-X.

#include <cstdint>
#include <functional>

namespace talvern {

void TerminalLoop();

// One pass's share of receiving: what has arrived goes to the terminal
// window, the capture, the log and the auto-start watch. A transfer that
// starts calls `before_transfer` first (a view over the window closes).
// False when nothing had arrived.
bool TakeArrivedInput(const std::function<void()>& before_transfer = {});
// Nothing arrived and no key waits: the idle work, then a sleep until a
// byte or a key comes (or the next tick).
void WaitForInput();

// What the loop does with one extended key; false when the key is not a
// command (its scan code is then sent as a character). Sets `quit` for Alt-X.
bool RunCommandKey(uint8_t scan, bool& quit);

}  // namespace talvern
