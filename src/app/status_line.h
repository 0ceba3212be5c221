#pragma once
// The status line: port, line settings, DTR and RTS, and the active options,
// exactly 80 characters on StatusRow. A device that went away shows as
// "COM1 is GONE at 2400 ..." until it is back; a line whose far end ended
// as "COM1 closed: the program ended with status 0".
#include <cstdint>
#include <string>
#include <string_view>

namespace talvern {

inline constexpr int kStatusLineWidth = 80;

struct StatusLineState {
  std::string_view port_name;  // "COM1"
  int32_t baud = 0;
  uint8_t parity = 0;
  uint8_t data_bits = 0;
  uint8_t stop_bits = 0;
  bool dtr = false;
  bool rts = false;
  bool ansi = false;  // emulation on: its name is shown
  bool capture = false;
  bool gone = false;  // the port's device went away and is waited for
  // Why the line's far end went away; it then stands in for the settings.
  std::string_view ended;
  std::string_view emulation = "ANSI";  // the name of the emulation in use
  bool capture_failed = false;  // a write failed and ended the capture
};

// Padded with blanks or cut to exactly 80 characters.
std::string StatusLineText(const StatusLineState& state);

// The letter of a parity value, from "NOEMS".
char ParityLetter(uint8_t parity);

}  // namespace talvern
