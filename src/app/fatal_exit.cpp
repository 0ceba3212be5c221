#include <cstdio>
#include <cstdlib>

#include "app/app_screen.h"
#include "app/screen_attributes.h"
#include "app/terminal_app.h"
#include "app/terminal_host.h"
#include "platform/support/exit_chain.h"

namespace talvern {

void FatalExit(std::string_view text, std::string_view detail) {
  // What was captured so far reaches the file.
  if (TerminalApp* app = CurrentAppOrNull(); app != nullptr && app->Capture.IsOpen()) {
    app->Capture.CloseCaptureFile();
  }
  app_screen::SetWindow(1, 1, 80, app_screen::ScreenRows());
  app_screen::SetTextAttr(NormalAttr);
  app_screen::ClearWindow();
  app_screen::Write(text);
  app_screen::WriteLine();
  app_screen::Tone(440, 800);
  // Restoring the user's terminal leaves the screen above on it; without
  // one the message goes to standard error.
  const bool shown = HostTerminalShowing();
  RestoreHostTerminal();
  if (!shown) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  platform::FatalExit(1);
}

namespace {

// Runs on every end of the program, a fatal signal too.
void CloseCaptureAtExit() {
  if (TerminalApp* app = CurrentAppOrNull(); app != nullptr && app->Capture.IsOpen()) {
    app->Capture.CloseCaptureFile();
  }
}

}  // namespace

void InstallCaptureExitProcedure() { platform::AddExitProcedure(CloseCaptureAtExit); }

}  // namespace talvern
