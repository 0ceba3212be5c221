#pragma once
// The emulation the terminal window shows received bytes through while ANSI
// mode (F5 A) is on. Its answers go out on the terminal's port.
#include "emulation/emulation.h"

namespace talvern {

Emulation& CurrentEmulation();

// Installs the reply path of every emulation on the terminal's port; the
// terminal loop calls it as it starts.
void ConnectEmulations();

}  // namespace talvern
