#pragma once
// The dialogs opened from the terminal loop: help, port parameters (with the
// COM-port change and the configuration file), options, dial and hang-up.
#include <array>
#include <cstdint>
#include <string_view>

namespace talvern {

// The last two lines name what TALVERN adds to its keys.
inline constexpr std::array<std::string_view, 17> HelpLines = {
    "",
    "",
    "  F1    Displays this detailed help screen",
    "  F2    Set communication parameters",
    "  F3    Prompt for number to dial and dial mode",
    "  F4    Toggle state of capture file",
    "  F5    Set various TALVERN options",
    "  F6    Hang up the modem",
    "  PgUp  Upload a file using a protocol",
    "  PgDn  Download a file using a protocol",
    "  Alt-D to shell to DOS",
    "  Alt-X to Exit",
    "  Alt-B BREAK  Alt-T DTR  sz/rz start ZMODEM",
    "  An unplugged device reopens when it returns",
    "  Alt-O opens a line again whose far end ended",
    "  F3: HOST:PORT, telnet:HOST:PORT, raw:HOST:PORT",
    "  F5 E  VT (xterm), ANSI (BBS, CP437) or HEX",
};
// The keys TALVERN adds, on the help window's second page (PgDn).
inline constexpr std::array<std::string_view, 6> MoreHelpLines = {
    "  Alt-P  dialling directory: call, add, edit",
    "  F5 L   log received lines with times",
    "  Alt-S  scroll-back: PgUp PgDn arrows Home End,",
    "         / ? search newer, older; n N again;",
    "         Esc back to the terminal",
    "  Alt-H  send bytes typed in hex: 1b 5b 41",
};

void HelpWindow();
void PortParametersDialog();
void OptionsDialog();
void DialCommand();
// Dials `number` as F3 does once it is typed (the dialling directory).
void DialNumberCommand(std::string_view number);
void HangUpCommand();
// Moves TerminalUart to port `n` (0-based) with the same settings; when the
// new port does not open, "Unable to open " and the old one again.
void ChangePortCommand(uint8_t n);

}  // namespace talvern
