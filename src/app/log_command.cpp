/*
 * Switches the log of received lines on and off and reports its failures on the message row. The
 * toggle closes an open log, or asks for a file name and opens one.
 */
#include "app/log_command.h"

#include "app/message_row.h"
#include "app/terminal_app.h"

namespace talvern {
namespace {

constexpr uint16_t kNoticeMs = 1500;
constexpr uint16_t kFailureMs = 8000;

}  // namespace

void LogToggleCommand() {
  TerminalApp& app = App();
  ReceivedLog& log = app.Log;
  if (log.IsOpen()) {
    const std::string name = log.Path();
    log.Close();
    if (!log.Error().empty()) {
      ShowError("Log not written: " + log.Error());
      ClearMessage();
    } else {
      FlashMessage("Log " + name + " closed", kNoticeMs);
    }
    return;
  }
  if (!InputLine("Enter log file name (appended to): ", 79, app.LogName)) return;
  std::string error;
  if (!log.Open(std::string(app.LogName.view()), app.LogStampKind, error)) {
    ShowError("Unable to open log " + error);
    ClearMessage();
    return;
  }
  FlashMessage("Logging received lines to " + log.Path(), kNoticeMs);
}

void KeepLogWritten() {
  TerminalApp& app = App();
  // A failed write shows as the log going from open to closed inside Idle, so the state before the
  // call is needed; later calls find it closed and stay silent.
  const bool was_open = app.Log.IsOpen();
  app.Log.Idle();
  if (was_open && !app.Log.IsOpen()) HoldMessage("Log stopped: " + app.Log.Error(), kFailureMs);
}

}  // namespace talvern
