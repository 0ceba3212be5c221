#pragma once
// Start-up in its fixed order (screen, configuration, capture buffer, port,
// hooks, FIFO, flow control, modem), the terminal loop, and shutdown.

namespace talvern {

struct TerminalApp;

// Steps up to the terminal loop; a failure ends the program (FatalExit).
void StartTerminal(TerminalApp& app);
// Modem, port, capture file, screen, in that order.
void ShutdownTerminal(TerminalApp& app);
// Start-up, TerminalLoop, shutdown; the exit code (0).
int RunTerminal(TerminalApp& app);

}  // namespace talvern
