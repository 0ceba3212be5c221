#pragma once
// The application's long-lived state (one instance for the whole run) and
// the procedures it installs on its port.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/abort_rules.h"
#include "app/capture_buffer.h"
#include "app/config_record.h"
#include "app/received_log.h"
#include "app/scrollback_ring.h"
#include "app/window_clear_detector.h"
#include "app/terminal_line.h"
#include "app/terminal_emulation.h"
#include "app/terminal_modem.h"
#include "app/zmodem_detector.h"
#include "platform/support/fixed_string.h"

namespace talvern {

struct PopupRecord;

// What the line behind a port carries besides bytes, and whether its device
// has gone away.
struct LineState {
  bool has_dtr = true;
  bool has_break = true;
  // The line runs at its configured rate (a serial device, a modem on one);
  // without one the figures come from the measured throughput.
  bool has_rate = true;
  bool gone = false;
  // The built-in virtual modem, which dials host names, and whether it has
  // a call up.
  bool virtual_modem = false;
  bool online = false;
  // Why the far end went away ("the program ended with status 0"); empty
  // while it is there.
  std::string ended;
};

struct TerminalApp {
  TerminalApp(TerminalLine::Opener open, TerminalLine::Closer close);
  ~TerminalApp();

  TerminalLine TerminalUart;
  std::unique_ptr<TerminalModem> Modem;
  CaptureBuffer Capture;

  // File names are not cut: the prompts bound what can be typed.
  std::string ConfigFileName = kDefaultConfigFileName;
  std::string SaveName;
  std::string LoadName;
  FixedString<kDialStringLength> DialString;
  FixedString<50> CaptureName;
  FixedString<50> UploadName;
  FixedString<50> DownloadName;

  int32_t StartupBaud = 0;
  // The rate each COM port opens at when the command line gave one
  // (--comN=LINE@RATE), over the configuration file's; 0 where none was.
  std::array<int32_t, 8> ComRates{};
  bool AnsiMode = true;
  // The emulation the user asked for (--emulation, TALVERN_EMULATION, F5 E);
  // without it the line's kind decides, and dialling through a modem
  // chooses ANSI.
  std::optional<EmulationKind> ChosenEmulation;
  // The emulation a port's line starts with when none was chosen.
  std::function<EmulationKind(uint8_t port_number)> DefaultEmulationOf;
  bool ShowOutgoing = false;
  bool CrToCrLf = false;
  bool IncludeDirectories = false;
  // A ZMODEM sender or receiver on the far side starts the transfer by
  // itself (the Z option of F5).
  bool ZmodemAutoStart = true;
  // With ANSI mode on, Backspace sends ^H instead of DEL (the B option of
  // F5): DEL is what a Linux host takes as its erase character.
  bool BackspaceSendsCtrlH = false;
  // A dial from F3 was answered with CONNECT and not hung up since.
  bool CallUp = false;

  uint8_t TransferDirection = kUploadDirection;
  CarrierWatch Carrier;

  // Why the line of a port did not open, shown after "Failed to open port".
  std::function<std::string(uint8_t port_number)> LineFailureDetail;
  // What the user must know of an opened line to reach its far end (the
  // name of a new pseudo-terminal); empty for the others.
  std::function<std::string(uint8_t port_number)> LineNotice;

  // The line behind a port; without it every line has DTR and BREAK.
  std::function<LineState(uint8_t port_number)> LineStateOf;
  // Counts changes of any line's state; the terminal redraws the status
  // line when it moves.
  std::function<uint32_t()> LineStateChanges;
  // Opens the port's line afresh (a program run again, a connection made
  // again) while the port is closed; why it could not, else empty (the old
  // line is then still there when it can be).
  std::function<std::string(uint8_t port_number)> ReopenLine;

  // Rows scrolled off the terminal window (Alt-S shows them), and where
  // received bytes clear the window.
  ScrollbackRing Scrollback;
  WindowClearDetector ClearWatch;

  // What Alt-H sent last, offered again.
  String255 HexBytes;

  // The timestamped log (--log, F5 L) and how it stamps its lines.
  ReceivedLog Log;
  FixedString<79> LogName;
  LogStamp LogStampKind = LogStamp::kAbsolute;

  // The directory entry `talvern NAME` calls once the terminal is up.
  std::string StartEntry;

  // The host line behind a COM port, by its --comN name: what the directory
  // puts there (the port is closed meanwhile) and what it had before.
  std::function<void(uint8_t port_number, const std::string& line)> SetComLine;
  std::function<std::string(uint8_t port_number)> ComLineName;

  // PgUp and PgDn: the transfer commands, when the program has them (they
  // call NoteTransferStart just before the protocol runs).
  std::function<void()> UploadCommand;
  std::function<void()> DownloadCommand;
  // What a ZMODEM peer seen in the terminal starts; `header` holds the bytes
  // the terminal took of its opening.
  std::function<void(ZmodemPeer peer, std::span<const uint8_t> header)> ZmodemCommand;

  PopupRecord* TerminalWindow = nullptr;
  // DTR and RTS as the status line last showed them (modem control bits).
  uint8_t ShownControlLines = 0;
};

// The running application; the hooks and commands work on it.
TerminalApp& App();
TerminalApp* CurrentAppOrNull();
void SetApp(TerminalApp* app);

// Installed on TerminalUart after every (re)opening.
bool AbortHook();
void ErrorHook(CommPort& port, ErrorCode& code);
void InstallPortHooks();

// Call just before a transfer runs: records its direction and whether carrier
// is present, which decides whether a later loss of carrier aborts it.
void NoteTransferStart(uint8_t direction);

void DrawStatusLine();
// Draws the status line again when DTR or RTS changed since it was drawn
// (flow control, a hang-up), so it shows the lines as they are.
void RefreshStatusLineControlLines();

// Flushes and closes an open capture file, clears the screen, shows `text`
// and beeps, then ends the program with exit code 1. `detail`, when given, is
// printed after the host terminal is restored (e.g. why a line failed).
[[noreturn]] void FatalExit(std::string_view text, std::string_view detail = {});

// Every end of the program, a fatal signal too, flushes and closes an open
// capture file.
void InstallCaptureExitProcedure();

}  // namespace talvern
