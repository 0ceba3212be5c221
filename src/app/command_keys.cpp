#include "app/command_keys.h"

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
    default: return TerminalCommand::kSend;
  }
}

}  // namespace talvern
