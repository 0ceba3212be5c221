#include "app/terminal_host.h"

namespace talvern {
namespace {

HostTerminalHooks installed;

}  // namespace

void InstallHostTerminalHooks(const HostTerminalHooks& hooks) { installed = hooks; }

void RestoreHostTerminal() {
  if (installed.restore) installed.restore();
}

void SuspendHostTerminal() {
  if (installed.suspend) installed.suspend();
}

void ResumeHostTerminal() {
  if (installed.resume) installed.resume();
}

}  // namespace talvern
