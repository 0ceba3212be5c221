/*
 * Maps a mode byte to a dialing command and a remembered mode, storing any unknown value as
 * kDialDefault.
 */
#include "app/terminal_modem.h"

namespace talvern {

void TerminalModem::SetDialMode(uint8_t mode) {
  switch (mode) {
    case kDialTone:
      UseToneDialing();
      dial_mode_ = kDialTone;
      break;
    case kDialPulse:
      UsePulseDialing();
      dial_mode_ = kDialPulse;
      break;
    default:
      dial_mode_ = kDialDefault;
      break;
  }
}

}  // namespace talvern
