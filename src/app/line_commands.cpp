/*
 * Acts on the terminal's current line by way of its port: BREAK, DTR, reopening, and refusing keys
 * once the far end is gone. StateOfLine tells the commands what the line supports and whether it
 * has ended, and they check it before touching the port.
 */
#include "app/line_commands.h"

#include "app/config_commands.h"
#include "app/message_row.h"
#include "app/terminal_app.h"
#include "serial/port_registry.h"
#include "serial/tick_timer.h"

namespace talvern {
namespace {

LineState StateOfLine(TerminalApp& app) {
  if (!app.LineStateOf) return {};
  return app.LineStateOf(app.TerminalUart.Port().PortNumber());
}

}  // namespace

void SendBreakCommand() {
  TerminalApp& app = App();
  if (!StateOfLine(app).has_break) {
    ShowMessage("This line has no BREAK", false, false);
    return;
  }
  CommPort& port = app.TerminalUart.Port();
  port.HoldBreak(true);
  // Waits here for the whole length of the BREAK, so the command returns only after it is
  // released.
  DelayMilliseconds(kBreakMilliseconds);
  port.HoldBreak(false);
  ShowMessage("BREAK sent", false, false);
}

void ReopenLineCommand() {
  TerminalApp& app = App();
  if (!app.ReopenLine) return;
  const LineState line = StateOfLine(app);
  const std::string name = PortName(app.TerminalUart.Port().PortNumber()).str();
  // A line that is still there is in use: closing it ends its program.
  if (line.ended.empty() && !AskYesNo("Close and open " + name + " again? ", 'N')) return;
  // Read before the close, as the same settings open the port again. ReopenLine has to run between
  // close and open; its reason is shown last, after the hooks, the modem's port and the status
  // line are renewed.
  const TerminalPortSettings settings = app.TerminalUart.CurrentSettings();
  app.TerminalUart.CloseTerminalPort();
  const std::string why = app.ReopenLine(settings.PortNumber);
  if (!app.TerminalUart.OpenTerminalPort(settings)) {
    ShowError("Unable to open " + name);
    ReopenOrFatal(settings);
  }
  InstallPortHooks();
  if (app.Modem) app.Modem->Port = &app.TerminalUart.Port();
  app.CallUp = false;
  DrawStatusLine();
  if (!why.empty()) ShowError("Unable to open " + name + " again: " + why);
}

bool RefuseKeyOnEndedLine() {
  TerminalApp& app = App();
  if (StateOfLine(app).ended.empty()) return false;
  HoldMessage(PortName(app.TerminalUart.Port().PortNumber()).str() + " closed: Alt-O opens it again", 3000);
  return true;
}

void ToggleDtrCommand() {
  TerminalApp& app = App();
  if (!StateOfLine(app).has_dtr) {
    ShowMessage("This line has no DTR", false, false);
    return;
  }
  CommPort& port = app.TerminalUart.Port();
  bool dtr = false;
  bool rts = false;
  // Both lines are set in one call, so RTS is read first and written back unchanged.
  port.QueryControlLines(dtr, rts);
  port.SetControlLines(!dtr, rts);
  DrawStatusLine();
}

}  // namespace talvern
