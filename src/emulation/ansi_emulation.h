#pragma once
// The ANSI emulator behind the Emulation interface, on the program's text
// screen: CP437 as it comes, wrap at once after the last column as DOS does.
#include <cstdint>

#include "emulation/ansi_emulator.h"
#include "emulation/emulation.h"
#include "emulation/screen_ansi.h"

namespace talvern {

class AnsiEmulation final : public Emulation {
 public:
  // `screen` is the adapter `emulator` draws through; the emulation watches
  // it for rows that scroll off.
  AnsiEmulation(AnsiEmulator& emulator, TextScreenAnsi& screen);

  void Feed(const uint8_t* data, size_t length) override;
  void Reset() override;
  // After a reset its screen is blank: the window is cleared once.
  void Redraw() override;
  std::string_view Name() const override { return "ANSI"; }
  std::string_view TerminalType() const override { return "ansi"; }
  std::string_view KeySequence(platform::PcKey) override { return {}; }

 private:
  AnsiEmulator& emulator_;
  TextScreenAnsi& screen_;
  bool clear_pending_ = false;
};

// The module-wide emulator of Ansi() behind the interface.
AnsiEmulation& ScreenAnsiEmulation();

}  // namespace talvern
