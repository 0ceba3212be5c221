#include "app/terminal_loop.h"

#include "app/app_screen.h"
#include "app/capture_command.h"
#include "app/command_keys.h"
#include "app/directory_command.h"
#include "app/dos_shell.h"
#include "app/hex_send_command.h"
#include "app/line_commands.h"
#include "app/log_command.h"
#include "app/message_row.h"
#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/scrollback_view.h"
#include "app/settings_dialogs.h"
#include "app/terminal_app.h"
#include "app/terminal_emulation.h"
#include "emulation/screen_ansi.h"
#include "platform/console/keyboard.h"
#include "platform/support/bios_ticks.h"

#include <algorithm>
#include <cstring>

namespace talvern {
namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kDel = 0x7F;

// Plain text (ANSI mode off) and the local echo through the ANSI adapter, so
// that rows they scroll off go to the scroll-back too.
void WriteToWindow(uint8_t c) { ScreenAnsiTarget().WriteChar(c); }
// About a second: how long a paste waits for room on the line.
constexpr uint16_t kPasteWaitTicks = 18;

// A clear from the far end puts the screen it wipes into the scroll-back
// first; the emulation then clears as it would.
void FeedEmulation(TerminalApp& app, const uint8_t* data, std::size_t n) {
  const bool form_feed_clears = CurrentEmulationKind() == EmulationKind::kAnsi;
  while (n > 0) {
    const std::size_t at = app.ClearWatch.Find(data, n, form_feed_clears);
    if (at == n) {
      CurrentEmulation().Feed(data, n);
      return;
    }
    CurrentEmulation().Feed(data, at);
    KeepWindowRows(app);
    data += at;
    n -= at;
    CurrentEmulation().Feed(data, 1);
    ++data;
    --n;
  }
}

// Received bytes go to the screen in runs; with CR to CR/LF on, a run ends
// at each CR so that its LF follows it (never through the emulator).
void ShowReceived(TerminalApp& app, const uint8_t* data, std::size_t n) {
  if (app.Capture.IsOpen()) {
    for (std::size_t i = 0; i < n; ++i) {
      app.Capture.CaptureChar(data[i]);
      if (data[i] == kCr && app.CrToCrLf) app.Capture.CaptureChar(kLf);
    }
  }
  if (app.Capture.TakeWriteFailure()) {
    // Told now, not when the capture would have been closed.
    HoldMessage("Error " + std::to_string(app.Capture.LastIoResult()) + " writing " + app.Capture.FileName().str() +
                    ": capture stopped",
                10000);
    DrawStatusLine();
  }
  if (app.Log.IsOpen()) app.Log.Add(data, n);
  while (n > 0) {
    std::size_t run = n;
    if (app.CrToCrLf) {
      if (const void* cr = std::memchr(data, kCr, n)) run = static_cast<std::size_t>(static_cast<const uint8_t*>(cr) - data) + 1;
    }
    if (app.AnsiMode) {
      FeedEmulation(app, data, run);
    } else {
      for (std::size_t i = 0; i < run; ++i) WriteToWindow(data[i]);
    }
    if (app.CrToCrLf && data[run - 1] == kCr) WriteToWindow(kLf);
    data += run;
    n -= run;
  }
}

// A key's sequence goes out whole or, like a key that finds the output
// buffer full, not at all. It is not echoed: it means nothing as text.
void SendKeySequence(CommPort& port, std::string_view sequence) {
  if (port.OutputRoom() < sequence.size()) return;
  for (char c : sequence) port.WriteChar(static_cast<uint8_t>(c));
}

// The bytes were shown as they came; a whole opening hands them to the
// engine of the transfer it starts.
void StartZmodemIfAnnounced(TerminalApp& app, ZmodemDetector& detector, uint8_t c,
                            const std::function<void()>& before_transfer) {
  const ZmodemPeer peer = detector.Feed(c);
  if (peer == ZmodemPeer::kNone) return;
  if (before_transfer) before_transfer();
  app.ZmodemCommand(peer, {detector.Header(), detector.HeaderSize()});
}

// Takes what has arrived, a block at a time. While auto-start watches, a
// block ends after each '*' and the bytes of a possible opening come one at
// a time, so an opening always ends a block and what follows it stays in
// the port for the engine.
void TakeReceived(TerminalApp& app, CommPort& port, ZmodemDetector& detector,
                  const std::function<void()>& before_transfer) {
  static constexpr uint16_t kBlock = 4096;
  uint8_t block[kBlock];
  const bool watch = app.ZmodemAutoStart && app.ZmodemCommand;
  if (!watch) detector.Reset();
  CharSet ends;
  if (watch) ends.Add(ZmodemDetector::kOpeningStart);
  const uint16_t count = watch && detector.Matching() ? 1 : std::min(port.InputCount(), kBlock);
  uint16_t n = 0;
  port.ReadBlock(block, count, n, ends);
  // A line error or a lost byte came with the byte after these, which the
  // port dropped.
  const bool clean = LastStatus == 0;
  // Short only where a '*' ended it; without KeepDelimiter the port left
  // that '*' out.
  if (clean && watch && n < count && (n == 0 || block[n - 1] != ZmodemDetector::kOpeningStart)) {
    block[n++] = ZmodemDetector::kOpeningStart;
  }
  const bool matching = detector.Matching();
  ShowReceived(app, block, n);
  // Only a '*' starts an opening, and one ends the block: before it the
  // detector has nothing to see.
  if (watch && n != 0) StartZmodemIfAnnounced(app, detector, block[matching ? 0 : n - 1], before_transfer);
}

// The auto-start watch lives as long as the loop; the views that keep
// receiving share it.
ZmodemDetector zmodem;

// Pasted text goes out as it came, never read as command keys, inside the
// brackets the far side asked for; a full output buffer is waited out. A
// paste on a line that ended is taken and dropped.
void SendPaste(TerminalApp& app, bool deliver) {
  auto send = [&app, deliver](std::string_view bytes) {
    if (!deliver) return;
    for (char c : bytes) {
      CommPort& port = app.TerminalUart.Port();
      if (port.OutputRoom() == 0) port.WaitOutputSent(kPasteWaitTicks);
      if (!port.CanWrite()) continue;
      port.WriteChar(static_cast<uint8_t>(c));
      if (app.ShowOutgoing) WriteToWindow(static_cast<uint8_t>(c));
    }
  };
  if (app.AnsiMode) send(CurrentEmulation().PasteBracket(true));
  for (;;) {
    const uint8_t k = app_screen::ReadKey();
    if (k == 0) {
      if (app_screen::ReadKey() == platform::scan::PasteEnd) break;
      continue;  // no key is a key inside a paste
    }
    const char c = static_cast<char>(k);
    send({&c, 1});
  }
  if (app.AnsiMode) send(CurrentEmulation().PasteBracket(false));
}

}  // namespace

bool TakeArrivedInput(const std::function<void()>& before_transfer) {
  TerminalApp& app = App();
  CommPort& port = app.TerminalUart.Port();
  if (!port.HasInput()) return false;
  TakeReceived(app, port, zmodem, before_transfer);
  return true;
}

void WaitForInput() {
  RefreshStatusLineControlLines();
  ExpireHeldMessage();
  KeepLogWritten();
  platform::ReleaseTimeSlice();
}

bool RunCommandKey(uint8_t scan, bool& quit) {
  TerminalApp& app = App();
  switch (CommandForScanCode(scan)) {
    case TerminalCommand::kHelp: HelpWindow(); return true;
    case TerminalCommand::kPortParameters: PortParametersDialog(); return true;
    case TerminalCommand::kDial: DialCommand(); return true;
    case TerminalCommand::kCapture: CaptureToggleCommand(); return true;
    case TerminalCommand::kOptions: OptionsDialog(); return true;
    case TerminalCommand::kHangUp: HangUpCommand(); return true;
    case TerminalCommand::kUpload:
      if (app.UploadCommand) app.UploadCommand();
      return true;
    case TerminalCommand::kDownload:
      if (app.DownloadCommand) app.DownloadCommand();
      return true;
    case TerminalCommand::kDosShell: DosShellCommand(); return true;
    case TerminalCommand::kQuit: quit = true; return true;
    case TerminalCommand::kBreak: SendBreakCommand(); return true;
    case TerminalCommand::kToggleDtr: ToggleDtrCommand(); return true;
    case TerminalCommand::kReopen: ReopenLineCommand(); return true;
    case TerminalCommand::kDirectory: DirectoryCommand(); return true;
    case TerminalCommand::kScrollback: ScrollbackCommand(); return true;
    case TerminalCommand::kHexSend: HexSendCommand(); return true;
    case TerminalCommand::kSend: return false;
  }
  return false;
}

void TerminalLoop() {
  TerminalApp& app = App();
  app.TerminalWindow = OpenPopup(1, 2, 80, 22, NormalAttr, NormalAttr, false, "Terminal");
  if (app.TerminalWindow == nullptr) return;
  PopupStack.Entries[0] = app.TerminalWindow;
  bool quit = false;
  // Counted before each drawing, so a change while it is drawn comes round
  // again.
  uint32_t line_changes = app.LineStateChanges ? app.LineStateChanges() : 0;
  DrawStatusLine();
  zmodem.Reset();
  ConnectEmulations();
  ConnectScrollback(app);
  while (!quit) {
    if (app.LineStateChanges) {
      const uint32_t changes = app.LineStateChanges();
      if (changes != line_changes) {
        line_changes = changes;
        DrawStatusLine();  // a far end went away or came back
      }
    }
    RedrawSelectedEmulation();
    if (!app.AnsiMode) app_screen::SetTextAttr(NormalAttr);
    const bool had_input = TakeArrivedInput();
    if (!app_screen::KeyPressed()) {
      if (!had_input) WaitForInput();
      continue;
    }
    uint8_t k = app_screen::ReadKey();
    bool send = true;
    std::string_view sequence;
    if (k == 0) {
      k = app_screen::ReadKey();
      if (k == platform::scan::PasteStart) {
        SendPaste(app, !RefuseKeyOnEndedLine());
        continue;
      }
      send = !RunCommandKey(k, quit);
      if (send && app.AnsiMode) {
        sequence = CurrentEmulation().KeySequence({.ch = 0, .scan = k});
        if (sequence.empty()) sequence = AnsiKeySequence(k);
        if (sequence.empty()) sequence = AltKeySequence(k);
      }
    }
    if (send && !quit && RefuseKeyOnEndedLine()) continue;
    if (quit) quit = AskYesNo("Do you really want to quit? ", 'N');
    CommPort& now = app.TerminalUart.Port();  // a command may have reopened it
    if (!sequence.empty()) {
      SendKeySequence(now, sequence);
    } else if (send && now.CanWrite()) {
      // A Linux host's erase character is DEL; the PC's Backspace is ^H.
      now.WriteChar(k == kBackspace && app.AnsiMode && !app.BackspaceSendsCtrlH ? kDel : k);
      if (app.ShowOutgoing) {
        WriteToWindow(k);
        if (k == kCr && app.CrToCrLf) WriteToWindow(kLf);
      }
    }
  }
}

}  // namespace talvern
