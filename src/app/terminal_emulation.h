#pragma once
// The emulations the terminal window can show received bytes through, and
// the one in use while ANSI mode (F5 A) is on. Their answers go out on the
// terminal's port; the far side is told the terminal type of the one in use
// (platform/support/terminal_identity.h).
#include <optional>
#include <string_view>

#include "emulation/emulation.h"

namespace talvern {

enum class EmulationKind : uint8_t {
  kVt,    // xterm-compatible, UTF-8: today's hosts, boards' consoles
  kAnsi,  // CP437 as it comes: BBSes and DOS-style hosts
  kHex,   // every byte in hex beside its character: binary protocols
};

Emulation& EmulationOf(EmulationKind kind);
Emulation& CurrentEmulation();
EmulationKind CurrentEmulationKind();

// Makes `kind` the one in use, reset to its state at start; the terminal
// loop redraws it in the terminal window on its next pass.
void SelectEmulation(EmulationKind kind);
// The one after the one in use (the options dialog's E key).
EmulationKind NextEmulation();
// The emulation in use is drawn again, its state kept, on the loop's next
// pass: what was shown plain while emulation was off gives way to its screen.
void RedrawEmulation();
// Called by the terminal loop on each pass: redraws a newly selected
// emulation, which its own screen then shows.
void RedrawSelectedEmulation();

// "vt", "ansi" or "hex", in any case.
std::optional<EmulationKind> EmulationByName(std::string_view name);
// What a line starts with when the user chose nothing: ANSI through a modem
// (dialling is how BBSes are reached), VT on every other line.
EmulationKind DefaultEmulationForLine(std::string_view line_name);

// Installs the reply path of every emulation on the terminal's port; the
// terminal loop calls it as it starts.
void ConnectEmulations();

}  // namespace talvern
