/*
 * Sends a BREAK or flips DTR on the terminal's port, after asking the LineStateOf hook whether the
 * line carries that signal.
 */
#include "app/line_commands.h"

#include "app/message_row.h"
#include "app/terminal_app.h"
#include "serial/tick_timer.h"

namespace talvern {
namespace {

LineState StateOfLine(TerminalApp& app) {
  // The hook may be unset; it is then not called and a default LineState decides.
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
  DelayMilliseconds(kBreakMilliseconds);
  port.HoldBreak(false);
  ShowMessage("BREAK sent", false, false);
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
