#include "app/command_keys.h"

#include <array>

#include "platform/console/keyboard.h"

namespace talvern {

TerminalCommand CommandForScanCode(uint8_t scan) {
  switch (scan) {
    case scan_code::kF1: return TerminalCommand::kHelp;
    case scan_code::kF2: return TerminalCommand::kPortParameters;
    case scan_code::kF3: return TerminalCommand::kDial;
    case scan_code::kF4: return TerminalCommand::kCapture;
    case scan_code::kF5: return TerminalCommand::kOptions;
    case scan_code::kF6: return TerminalCommand::kHangUp;
    case scan_code::kPgUp: return TerminalCommand::kUpload;
    case scan_code::kPgDn: return TerminalCommand::kDownload;
    case scan_code::kAltD: return TerminalCommand::kDosShell;
    case scan_code::kAltX: return TerminalCommand::kQuit;
    case scan_code::kAltB: return TerminalCommand::kBreak;
    case scan_code::kAltT: return TerminalCommand::kToggleDtr;
    case scan_code::kAltO: return TerminalCommand::kReopen;
    case scan_code::kAltP: return TerminalCommand::kDirectory;
    case scan_code::kAltS: return TerminalCommand::kScrollback;
    case scan_code::kAltH: return TerminalCommand::kHexSend;
    default: return TerminalCommand::kSend;
  }
}

std::string_view AnsiKeySequence(uint8_t scan) {
  namespace key = platform::scan;
  struct KeySequence {
    uint8_t scan;
    std::string_view bytes;
  };
  // Numbers follow the xterm convention, which has gaps: F10 is 21 but F11 is 23. In "1;5" the 5
  // is the modifier, 1 plus 4 for Ctrl.
  static constexpr KeySequence kSequences[] = {
      {key::Up, "\x1b[A"},        {key::Down, "\x1b[B"},         {key::Right, "\x1b[C"},
      {key::Left, "\x1b[D"},      {key::Home, "\x1b[H"},         {key::End, "\x1b[F"},
      {key::Ins, "\x1b[2~"},      {key::Del, "\x1b[3~"},         {key::F7, "\x1b[18~"},
      {key::F8, "\x1b[19~"},      {key::F9, "\x1b[20~"},         {key::F10, "\x1b[21~"},
      {key::F11, "\x1b[23~"},     {key::F12, "\x1b[24~"},        {key::CtrlLeft, "\x1b[1;5D"},
      {key::CtrlRight, "\x1b[1;5C"},
  };
  for (const KeySequence& k : kSequences) {
    if (k.scan == scan) return k.bytes;
  }
  // An empty view means the key has no sequence. Found views point at string literals, so they
  // stay valid after the return.
  return {};
}

std::string_view AltKeySequence(uint8_t scan) {
  static const auto kSequences = [] {
    std::array<std::array<char, 2>, 256> table{};
    for (char c : std::string_view("abcdefghijklmnopqrstuvwxyz0123456789")) {
      table[platform::AltScanCode(static_cast<uint8_t>(c))] = {'\x1b', c};
    }
    return table;
  }();
  const auto& sequence = kSequences[scan];
  if (sequence[0] == 0) return {};
  return {sequence.data(), sequence.size()};
}

}  // namespace talvern
