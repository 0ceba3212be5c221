/*
 * Creates one screen adapter and one emulator on it, shared by callers.
 */
#include "emulation/screen_ansi.h"

namespace talvern {

AnsiEmulator& Ansi() {
  static TextScreenAnsi target(platform::Screen());
  static AnsiEmulator emulator(target);
  return emulator;
}

}  // namespace talvern
