/*
 * Runs a shell on the user's own terminal and then puts the program's screen back. DosShellCommand
 * saves the screen and port state, hands over the terminal, waits in RunShellProgram, and undoes
 * those steps afterwards.
 */
#include "app/dos_shell.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "app/app_screen.h"
#include "app/popup_window.h"
#include "app/terminal_app.h"
#include "app/terminal_host.h"

extern char** environ;

namespace talvern {

std::string ShellProgram() {
  for (const char* variable : {"COMSPEC", "SHELL"}) {
    const char* value = std::getenv(variable);
    // A variable set to an empty string counts as unset, so the next one is tried.
    if (value != nullptr && *value != '\0') return value;
  }
  return "/bin/sh";
}

void RunShellProgram(const std::string& program) {
  // As system() does: the keyboard's signals are the shell's while it runs.
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Ignored here so that Ctrl-C typed in the shell does not end this program. Ignored signals stay
  // ignored across exec, which is why the child gets its defaults and an empty mask through the
  // spawn attributes.
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  // The name is looked up in PATH when it has no slash. If the spawn fails there is no child to
  // wait for, and the signal handlers are still put back below.
  if (posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawnattr_destroy(&attr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
}

void DosShellCommand() {
  const int column = app_screen::CursorColumn();
  const int row = app_screen::CursorRow();
  const int columns = app_screen::ScreenColumns();
  const int rows = app_screen::ScreenRows();
  const std::size_t cells = app_screen::RectCellCount(1, 1, columns, rows);
  std::unique_ptr<platform::ScreenCell[]> saved(new (std::nothrow) platform::ScreenCell[cells]);
  // Without memory for the screen copy the command gives up here, before screen or port is
  // touched.
  if (saved == nullptr) return;
  app_screen::SaveRect(1, 1, columns, rows, saved.get());
  app_screen::WholeScreenWindow();
  app_screen::ClearWindow();

  CommPort& port = App().TerminalUart.Port();
  UartSnapshot snapshot;
  port.SaveUart(snapshot);
  port.DisarmPort(true);
  // The user's own terminal while the shell runs; the line's descriptor is
  // close-on-exec, so the shell cannot hold it or hang it up.
  SuspendHostTerminal();
  RunShellProgram(ShellProgram());
  ResumeHostTerminal();
  port.RestoreUart(snapshot);
  port.ArmPort(true);

  app_screen::RestoreRect(1, 1, columns, rows, saved.get());
  if (PopupStack.Count > 0) {
    // Entries is indexed from 1, so Entries[Count] is the top pop-up, whose window becomes current
    // again before the cursor is placed.
    const PopupRecord* top = PopupStack.Entries[PopupStack.Count];
    app_screen::SetWindow(top->left, top->top, top->right, top->bottom);
  } else {
    app_screen::WholeScreenWindow();
  }
  app_screen::SetCursorPosition(column, row);
}

}  // namespace talvern
