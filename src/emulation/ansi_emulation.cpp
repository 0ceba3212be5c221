#include "emulation/ansi_emulation.h"

namespace talvern {

AnsiEmulation::AnsiEmulation(AnsiEmulator& emulator, TextScreenAnsi& screen) : emulator_(emulator) {
  screen.ScrollOffHook = [this](const platform::ScreenCell* row, int columns) { RowScrolledOff(row, columns); };
}

void AnsiEmulation::Feed(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) emulator_.AnsiFeed(data[i]);
}

void AnsiEmulation::Reset() { emulator_.ResetTerminal(); }

AnsiEmulation& ScreenAnsiEmulation() {
  static AnsiEmulation emulation(Ansi(), ScreenAnsiTarget());
  return emulation;
}

}  // namespace talvern
