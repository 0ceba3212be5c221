/*
 * Joins the ANSI emulator and its screen adapter to the Emulation interface, passing bytes down
 * and scrolled-off rows and replies back. Both hooks capture this object, so it must outlive their
 * use.
 */
#include "emulation/ansi_emulation.h"

namespace talvern {

AnsiEmulation::AnsiEmulation(AnsiEmulator& emulator, TextScreenAnsi& screen) : emulator_(emulator), screen_(screen) {
  screen.ScrollOffHook = [this](const platform::ScreenCell* row, int columns) { RowScrolledOff(row, columns); };
  emulator.ReplyHook = [this](std::string_view bytes) { Reply(bytes); };
}

void AnsiEmulation::Feed(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) emulator_.AnsiFeed(data[i]);
}

// The window keeps its text until Redraw, which clears it once per reset.
void AnsiEmulation::Reset() {
  emulator_.ResetTerminal();
  clear_pending_ = true;
}

void AnsiEmulation::Redraw() {
  if (!clear_pending_) return;
  clear_pending_ = false;
  screen_.ClearWindow();
}

AnsiEmulation& ScreenAnsiEmulation() {
  static AnsiEmulation emulation(Ansi(), ScreenAnsiTarget());
  return emulation;
}

}  // namespace talvern
