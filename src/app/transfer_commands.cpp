#include "app/transfer_commands.h"

#include <new>

#include "app/app_screen.h"
#include "app/message_row.h"
#include "app/popup_window.h"
#include "app/progress_windows.h"
#include "app/screen_attributes.h"
#include "app/terminal_app.h"
#include "app/text_format.h"
#include "transfer/xmodem_engine.h"
#include "transfer/ymodem_engine.h"

namespace talvern {
namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kBlockWait = 182;
constexpr uint16_t kStartWait = 182;

std::unique_ptr<TransferProtocol> MakeEngine(uint8_t choice, CommPort& port) {
  std::unique_ptr<XmodemEngine> xmodem;
  switch (choice) {
    case '1': xmodem.reset(new (std::nothrow) XmodemEngine(port, false, false)); break;
    case '2': xmodem.reset(new (std::nothrow) XmodemEngine(port, true, false)); break;
    case '3': xmodem.reset(new (std::nothrow) YmodemEngine(port, true, false)); break;
    case '4': xmodem.reset(new (std::nothrow) YmodemEngine(port, true, true)); break;
    default: return nullptr;  // ZMODEM, Kermit and ASCII engines are not in this program yet
  }
  if (xmodem == nullptr) return nullptr;
  xmodem->SetBlockWait(kBlockWait);
  xmodem->SetStartTiming(kStartWait, 0);
  return xmodem;
}

}  // namespace

std::unique_ptr<TransferProtocol> SelectProtocol(uint8_t direction) {
  const std::string title = std::string("Select ") + (direction == kSelectUpload ? "Upload" : "Download") + " Protocol";
  PopupRecord* popup = OpenPopup(25, 8, 55, 19, DialogAttr, DialogAttr, true, title);
  if (popup == nullptr) return nullptr;
  app_screen::WriteLine();
  app_screen::WriteLine("  Available Protocols:");
  for (std::string_view line : {"    1 - XMODEM", "    2 - XMODEM  1K", "    3 - YMODEM  (batch)", "    4 - YMODEMG (batch)",
                                "    5 - ZMODEM  (batch)", "    6 - KERMIT  (batch)", "    7 - ASCII"}) {
    app_screen::WriteLine(line);
  }
  app_screen::Write("  Enter choice: ");
  uint8_t choice = 0;
  for (;;) {
    const app_screen::Key key = app_screen::ReadFullKey();
    if (key.code == kEsc || (key.code >= '1' && key.code <= '7')) {
      choice = key.code;
      break;
    }
    Beep();
  }
  ClosePopup(popup);
  if (choice == kEsc) return nullptr;
  std::unique_ptr<TransferProtocol> p = MakeEngine(choice, App().TerminalUart.Port());
  if (p == nullptr && choice >= '5') {
    static constexpr std::string_view kMenuNames[] = {"ZMODEM", "Kermit", "ASCII"};
    ShowError(std::string(kMenuNames[choice - '5']) + " transfers are not available yet");
    ClearMessage();
  }
  if (p) p->InstallLogProc(LogHook);
  return p;
}

LineSettingsGuard::LineSettingsGuard(CommPort& port) : port_(&port) {
  port.QueryLine(baud_, parity_, data_bits_, stop_bits_, false);
  port.ConfigureLine(0, parity::kNone, 8, 1);
}

void LineSettingsGuard::Release() {
  if (port_ == nullptr) return;
  port_->ConfigureLine(0, parity_, data_bits_, stop_bits_);
  port_ = nullptr;
}

void UploadCommand() {
  TerminalApp& app = App();
  std::unique_ptr<TransferProtocol> p = SelectProtocol(kSelectUpload);
  if (!p) return;
  if (!InputLine("Enter file to upload: ", 50, app.UploadName)) {
    p.reset();
    ClearMessage();
    return;
  }
  const std::string name = app.UploadName.str();
  if (HasWildcard(name)) {
    if (!p->BatchCapable) {
      p.reset();
      ShowError("The protocol you selected does not support batch transfers");
      ClearMessage();
      return;
    }
  } else if (!FileExists(name)) {
    p.reset();
    ShowError(name + " does not exist");
    ClearMessage();
    return;
  }
  NoteTransferStart(kUploadDirection);
  LineSettingsGuard guard(app.TerminalUart.Port());
  p->SetSendMask(name);
  if (p->BatchCapable) {
    if (app.IncludeDirectories) {
      p->EnableOptions(transfer_option::kSendWithPath);
    } else {
      p->DisableOptions(transfer_option::kSendWithPath);
    }
  }
  if (app.Modem && app.Modem->ConnectSpeed() != 0) p->SetLineRate(app.Modem->ConnectSpeed());
  p->InstallProgressProc(SendProgressWindow);
  p->SendFiles();
  if (LastStatus == 0) {
    FlashMessage("Upload complete", 2000);
  } else {
    ShowError("Upload failed: " + ErrorMessage(LastStatus).str());
  }
  p.reset();
  guard.Release();
  ClearMessage();
}

void DownloadCommand() {
  TerminalApp& app = App();
  std::unique_ptr<TransferProtocol> p = SelectProtocol(kSelectDownload);
  if (!p) return;
  if (!p->BatchCapable) {
    if (!InputLine("Enter name for file: ", 50, app.DownloadName)) return;
    const std::string name = app.DownloadName.str();
    if (FileExists(name) && !AskYesNo(name + " already exists, overwrite? ", 'N')) return;
  } else {
    app.DownloadName.clear();  // the sender names the files
  }
  NoteTransferStart(kDownloadDirection);
  LineSettingsGuard guard(app.TerminalUart.Port());
  p->SetReceiveName(app.DownloadName);
  p->SetExistingFileRule(existing_file::kOverwrite);
  p->InstallProgressProc(ReceiveProgressWindow);
  p->ReceiveFiles();
  if (LastStatus == 0) {
    FlashMessage("Download complete", 2000);
  } else {
    ShowError("Download failed: " + ErrorMessage(LastStatus).str());
  }
  p.reset();
  guard.Release();
  ClearMessage();
}

void LogHook(TransferProtocol&, LogCode code) {
  switch (code) {
    case LogCode::FileReceived: FlashMessage("Receive file ok", 2000); break;
    case LogCode::ReceiveFailed: FlashMessage("Receive FAILED! Error: " + std::to_string(LastStatus), 5000); break;
    case LogCode::FileSent: FlashMessage("Transmit Ok", 2000); break;
    case LogCode::TransmitFailed: FlashMessage("Transmit Failed! Error: " + std::to_string(LastStatus), 5000); break;
    default: break;
  }
}

}  // namespace talvern
