#include "app/terminal_app.h"

#include <cstdio>
#include <cstdlib>

#include "app/app_screen.h"
#include "app/message_row.h"
#include "app/progress_windows.h"
#include "app/screen_attributes.h"
#include "app/status_line.h"
#include "serial/port_registry.h"

namespace talvern {
namespace {

TerminalApp* current_app = nullptr;

}  // namespace

TerminalApp::TerminalApp(TerminalLine::Opener open, TerminalLine::Closer close)
    : TerminalUart(std::move(open), std::move(close)) {}

TerminalApp::~TerminalApp() {
  // Another application may have been set since; its pointer must stay.
  if (current_app == this) current_app = nullptr;
}

TerminalApp& App() { return *current_app; }
TerminalApp* CurrentAppOrNull() { return current_app; }
void SetApp(TerminalApp* app) { current_app = app; }

namespace {

// The abort key of the running transfer. An engine's wait that ends on it
// may still find a byte come in meanwhile and read that instead; the key is
// gone, so the abort is asked for again until the transfer ends.
bool abort_key_pressed = false;

}  // namespace

bool AbortHook() {
  TerminalApp& app = App();
  bool abort = false;
  bool active = false;
  if (CommPort* port = app.TerminalUart.PortOrNull()) {
    active = port->TransferActive();
    abort = app.Carrier.CarrierLost(active, port->CarrierPresent());
  }
  if (app_screen::KeyPressed()) {
    const app_screen::Key key = app_screen::ReadFullKey();
    if (KeyAborts(key.code, key.extended, app.TransferDirection)) {
      abort = true;
      abort_key_pressed = active;
    }
  }
  // The engines ask while they wait; their windows' clocks go on meanwhile.
  TickProgressWindows();
  return abort || (abort_key_pressed && active);
}

void ErrorHook(CommPort& port, ErrorCode& code) {
  if (port.TransferActive()) return;
  const ErrorCode base = BaseCode(code);
  if (base == 0) return;
  String255 text("Async Error: ");
  text.Append(ErrorMessage(base));
  ShowError(text);
  ClearMessage();
}

// The hooks sit on the CommPort itself, which a reopening replaces, so they must be installed
// again each time.
void InstallPortHooks() {
  CommPort& port = App().TerminalUart.Port();
  port.InstallAbortFunction(AbortHook);
  port.InstallErrorHandler(ErrorHook);
}

void NoteTransferStart(uint8_t direction) {
  TerminalApp& app = App();
  abort_key_pressed = false;
  app.TransferDirection = direction;
  if (CommPort* port = app.TerminalUart.PortOrNull()) {
    // A far end that has gone for good had carrier; its end just came first.
    app.Carrier.TransferStarting(port->CarrierPresent() || port->FarEndEnded());
  }
}

namespace {

// The driver's image of the register: no port access on every idle pass.
uint8_t ShownLines(CommPort& port) {
  return port.ModemControlBits() & (modem_control::kDtr | modem_control::kRts);
}

}  // namespace

void RefreshStatusLineControlLines() {
  TerminalApp& app = App();
  CommPort* port = app.TerminalUart.PortOrNull();
  if (port == nullptr) return;
  if (ShownLines(*port) != app.ShownControlLines) DrawStatusLine();
}

void DrawStatusLine() {
  TerminalApp& app = App();
  CommPort& port = app.TerminalUart.Port();
  const auto name = PortName(port.PortNumber());
  StatusLineState s;
  s.port_name = name;
  port.QueryLine(s.baud, s.parity, s.data_bits, s.stop_bits, false);
  port.QueryControlLines(s.dtr, s.rts);
  app.ShownControlLines = ShownLines(port);
  const LineState line = app.LineStateOf ? app.LineStateOf(port.PortNumber()) : LineState{};
  s.gone = line.gone;
  s.ended = line.ended;
  s.ansi = app.AnsiMode;
  s.emulation = CurrentEmulation().Name();
  s.capture = app.Capture.IsOpen();
  s.capture_failed = app.Capture.WriteFailed();
  app_screen::WriteAt(1, StatusRow, StatusLineText(s), StatusAttr);
}

}  // namespace talvern
