/*
 * Keeps one set of host terminal hooks and forwards each call to it, doing nothing, or answering
 * false, for a hook that is not set.
 */
#include "app/terminal_host.h"

namespace talvern {
namespace {

HostTerminalHooks installed;

}  // namespace

void InstallHostTerminalHooks(const HostTerminalHooks& hooks) { installed = hooks; }

bool HostTerminalShowing() { return installed.active && installed.active(); }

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
