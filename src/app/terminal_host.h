#pragma once
// The user's terminal around the cell screen, as the program installs it:
// restored before a message that must outlive the screen, handed to a shell
// and taken back. Until installed (the unit tests, which run on the cell
// screen alone) each does nothing.

namespace talvern {

struct HostTerminalHooks {
  void (*restore)() = nullptr;
  void (*suspend)() = nullptr;
  void (*resume)() = nullptr;
  bool (*active)() = nullptr;
};
void InstallHostTerminalHooks(const HostTerminalHooks& hooks);

// True while the user's terminal shows the cell screen; restoring it then
// leaves the last screen on the terminal.
bool HostTerminalShowing();
void RestoreHostTerminal();
void SuspendHostTerminal();
void ResumeHostTerminal();

}  // namespace talvern
