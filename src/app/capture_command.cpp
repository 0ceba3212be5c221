/*
 * Switches capture by the buffer's own IsOpen: an open file is closed after a confirmation,
 * otherwise a name is asked for and opened. Either way LastIoResult decides between an error and a
 * success message.
 */
#include "app/capture_command.h"

#include "app/message_row.h"
#include "app/terminal_app.h"
#include "app/text_format.h"

namespace talvern {

void CaptureToggleCommand() {
  TerminalApp& app = App();
  CaptureBuffer& capture = app.Capture;
  if (capture.IsOpen()) {
    if (!AskYesNo("Close the capture file? ", 'Y')) return;
    const std::string name = capture.FileName().str();
    capture.CloseCaptureFile();
    // Closing flushes first, and an earlier write error is still held, so a block lost midway
    // through the capture is reported here too.
    if (capture.LastIoResult() != 0) {
      ShowError("Error " + std::to_string(capture.LastIoResult()) + " closing " + name);
      ClearMessage();
    } else {
      FlashMessage(name + " closed", 1000);
    }
    DrawStatusLine();
    return;
  }
  if (!InputLine("Enter capture file name:", 50, app.CaptureName)) {
    DrawStatusLine();
    return;
  }
  const std::string name = app.CaptureName.str();
  bool append = false;
  if (FileExists(name)) {
    if (AskYesNo(name + " exists, append? ", 'Y')) {
      append = true;
    } else if (!AskYesNo("Overwrite it? ", 'N')) {
      return;
    }
  }
  capture.OpenCaptureFile(name, append);
  if (capture.LastIoResult() != 0) {
    ShowError("Error " + std::to_string(capture.LastIoResult()) + " opening " + name);
    ClearMessage();
    return;
  }
  FlashMessage("File capture now enabled to " + capture.FileName().str(), 1500);
  DrawStatusLine();
}

}  // namespace talvern
