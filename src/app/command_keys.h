#pragma once
// The command keys of the terminal loop: extended keys, by scan code. Every
// other extended key transmits its scan code byte as a character, except the
// cursor, editing and F7-F12 keys in ANSI mode, which send what an xterm
// sends for them.
#include <cstdint>
#include <string_view>

namespace talvern {

namespace scan_code {
inline constexpr uint8_t kF1 = 0x3B;
inline constexpr uint8_t kF2 = 0x3C;
inline constexpr uint8_t kF3 = 0x3D;
inline constexpr uint8_t kF4 = 0x3E;
inline constexpr uint8_t kF5 = 0x3F;
inline constexpr uint8_t kF6 = 0x40;
inline constexpr uint8_t kPgUp = 0x49;
inline constexpr uint8_t kPgDn = 0x51;
inline constexpr uint8_t kAltD = 0x20;
inline constexpr uint8_t kAltX = 0x2D;
inline constexpr uint8_t kAltB = 0x30;
inline constexpr uint8_t kAltT = 0x14;
inline constexpr uint8_t kAltO = 0x18;
inline constexpr uint8_t kAltP = 0x19;
inline constexpr uint8_t kAltS = 0x1F;
inline constexpr uint8_t kAltH = 0x23;
inline constexpr uint8_t kCtrlPgDn = 0x76;
inline constexpr uint8_t kCtrlPgUp = 0x84;
}  // namespace scan_code

enum class TerminalCommand : uint8_t {
  kSend,  // not a command: the scan code goes out as a character
  kHelp,
  kPortParameters,
  kDial,
  kCapture,
  kOptions,
  kHangUp,
  kUpload,
  kDownload,
  kDosShell,
  kQuit,
  kBreak,      // Alt-B
  kToggleDtr,  // Alt-T
  kReopen,     // Alt-O
  kDirectory,  // Alt-P
  kScrollback,  // Alt-S
  kHexSend,     // Alt-H
};

TerminalCommand CommandForScanCode(uint8_t scan);

// The bytes an ANSI terminal sends for the key, in normal cursor mode; empty
// for a key that has none (its scan code byte is sent instead).
std::string_view AnsiKeySequence(uint8_t scan);
// ESC and the letter or digit for an Alt key that is no command, as an
// xterm sends Meta keys (readline's M-b, M-f, M-.); empty for other keys.
std::string_view AltKeySequence(uint8_t scan);

}  // namespace talvern
