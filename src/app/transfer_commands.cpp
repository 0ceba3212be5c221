#include "app/transfer_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "app/app_screen.h"
#include "app/message_row.h"
#include "app/popup_window.h"
#include "app/progress_windows.h"
#include "app/screen_attributes.h"
#include "app/terminal_app.h"
#include "app/text_format.h"
#include "platform/dos/dos_files.h"
#include "transfer/engine_factory.h"
#include "transfer/kermit/kermit_engine.h"

namespace talvern {
namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kFindAttributes = 0x2F;  // files of every kind but directories

// The menu's lines in order. Its XMODEM asks with "C" and falls back to
// checksums.
constexpr ProtocolType kMenuProtocols[] = {Protocol::XmodemCRC, Protocol::Xmodem1K, Protocol::Ymodem, Protocol::YmodemG,
                                           Protocol::Zmodem,    Protocol::Kermit,   Protocol::Ascii};

// What the terminal's transfers run with: the factory's block wait and the
// engines' own start timing. A download keeps every file that exists and
// stores the new one beside it; a ZMODEM offer asks the far end to replace.
EngineSettings MenuSettings(uint8_t direction) {
  EngineSettings settings;
  if (direction == kSelectDownload) settings.existing_file_rule = existing_file::kFreeName;
  // Kermit streams on lines that lose nothing: not on a serial device.
  TerminalApp& app = App();
  const LineState line = app.LineStateOf ? app.LineStateOf(app.TerminalUart.Port().PortNumber()) : LineState{};
  settings.kermit_streaming = !line.has_rate;
  return settings;
}

// The bytes of the regular files a mask (or a plain name) matches.
int64_t MaskBytes(const std::string& mask) {
  int64_t total = 0;
  platform::DosSearch search;
  for (uint16_t e = platform::DosFindFirst(mask, kFindAttributes, search); e == 0;
       e = platform::DosFindNext(search)) {
    total += search.Size;
  }
  return total;
}

// The file a download is writing, so that one which failed before any data
// arrived leaves no empty file behind; one that was there before is kept.
struct ReceiveTarget {
  std::string path;
  bool existed = false;
} receive_target;

// The files of this download stored under names other than their own.
std::vector<std::string> stored_elsewhere;

std::string Leaf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void DropEmptyFailedFile(const TransferProtocol& p) {
  // The path must match the one LogHook recorded at the start of this file, so no other file can
  // be removed.
  if (p.BytesSoFar != 0 || receive_target.existed || p.PathName.empty() || p.PathName != receive_target.path) return;
  struct stat st {};
  // lstat looks at the name itself: a symbolic link is not a regular file and is left in place.
  if (::lstat(p.PathName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(p.PathName.c_str());
}

// A Kermit peer that ended the transfer says why in its own words.
std::string PeerWords(TransferProtocol& p) {
  // The cast gives null for the other engines, which then add nothing to the message.
  auto* kermit = dynamic_cast<KermitEngine*>(&p);
  return kermit && !kermit->RemoteMessage.empty() ? ": " + kermit->RemoteMessage : std::string();
}

std::string FailureText(std::string_view what) {
  // Reads LastStatus at the moment of the call, so nothing that may change it should run between
  // the failure and this.
  return std::string(what) + std::to_string(LastStatus) + " (" + ErrorMessage(LastStatus).str() + ")";
}

// Bytes the terminal already took from the line go back in front of the
// input, for the engine to read first.
void HandOn(std::span<const uint8_t> bytes) {
  // The count is narrowed to 16 bits, so a caller must pass fewer than 65536 bytes; a detected
  // ZMODEM header has 6.
  if (!bytes.empty()) App().TerminalUart.Port().ReturnInput(bytes.data(), static_cast<uint16_t>(bytes.size()));
}

// A file of an upload ended, sent or not: its bytes count as done.
void CountEndedFile(const TransferProtocol& p) {
  if (UploadBatch* batch = UploadBatch::Running()) batch->BytesDone += p.FileSize;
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
  return ProtocolForChoice(choice, direction);
}

std::unique_ptr<TransferProtocol> ProtocolForChoice(uint8_t choice, uint8_t direction) {
  if (choice < '1' || choice >= '1' + std::size(kMenuProtocols)) return nullptr;
  std::unique_ptr<TransferProtocol> p =
      MakeEngine(kMenuProtocols[choice - '1'], App().TerminalUart.Port(), MenuSettings(direction));
  if (p) p->InstallLogProc(LogHook);
  return p;
}

LineSettingsGuard::LineSettingsGuard(CommPort& port) : port_(&port) {
  // The framing must be read before the next call replaces it, or Release would have nothing to
  // restore.
  port.QueryLine(baud_, parity_, data_bits_, stop_bits_, false);
  port.ConfigureLine(0, parity::kNone, 8, 1);
}

void LineSettingsGuard::Release() {
  // A null port_ marks the framing as already restored, so the destructor does nothing after an
  // explicit Release.
  if (port_ == nullptr) return;
  port_->ConfigureLine(0, parity_, data_bits_, stop_bits_);
  port_ = nullptr;
}

void UploadCommand() { UploadWith(SelectProtocol(kSelectUpload)); }

void UploadWith(std::unique_ptr<TransferProtocol> p, std::span<const uint8_t> handed_on) {
  TerminalApp& app = App();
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
  ErrorCode result = 0;
  {
    UploadBatch batch(MaskBytes(name));
    HandOn(handed_on);
    p->SendFiles();
    result = LastStatus;
    CloseProgressWindows();
  }
  LastStatus = result;
  if (LastStatus == 0) {
    FlashMessage("Upload complete", 2000);
  } else {
    ShowError("Upload failed: " + ErrorMessage(LastStatus).str() + PeerWords(*p));
  }
  p.reset();
  guard.Release();
  ClearMessage();
}

void DownloadCommand() { DownloadWith(SelectProtocol(kSelectDownload)); }

void DownloadWith(std::unique_ptr<TransferProtocol> p, std::span<const uint8_t> handed_on) {
  TerminalApp& app = App();
  if (!p) return;
  // What the user has is replaced only on their answer; otherwise a file
  // that exists (or appears meanwhile) is kept and the new one goes beside it.
  if (!p->BatchCapable) {
    if (!InputLine("Enter name for file: ", 50, app.DownloadName)) return;
    const std::string name = app.DownloadName.str();
    if (FileExists(name)) {
      if (!AskYesNo(name + " already exists, overwrite? ", 'N')) return;
      p->SetExistingFileRule(existing_file::kOverwrite);
    }
  } else {
    app.DownloadName.clear();  // the sender names the files
  }
  NoteTransferStart(kDownloadDirection);
  LineSettingsGuard guard(app.TerminalUart.Port());
  p->SetReceiveName(app.DownloadName);
  p->InstallProgressProc(ReceiveProgressWindow);
  receive_target = {};
  stored_elsewhere.clear();
  HandOn(handed_on);
  p->ReceiveFiles();
  const ErrorCode result = LastStatus;
  CloseProgressWindows();
  LastStatus = result;
  if (LastStatus == 0 && !stored_elsewhere.empty()) {
    std::string names;
    for (const std::string& name : stored_elsewhere) names += (names.empty() ? "" : ", ") + name;
    FlashMessage("Download complete; saved as " + names, 4000);
  } else if (LastStatus == 0) {
    FlashMessage("Download complete", 2000);
  } else {
    ShowError("Download failed: " + ErrorMessage(LastStatus).str() + PeerWords(*p));
  }
  p.reset();
  guard.Release();
  ClearMessage();
}

void ZmodemAutoStart(ZmodemPeer peer, std::span<const uint8_t> header) {
  if (peer == ZmodemPeer::kSender) DownloadWith(ProtocolForChoice(kZmodemChoice, kSelectDownload), header);
  if (peer == ZmodemPeer::kReceiver) UploadWith(ProtocolForChoice(kZmodemChoice, kSelectUpload), header);
}

// Held on the message row without stopping the transfer.
void LogHook(TransferProtocol& p, LogCode code) {
  switch (code) {
    case LogCode::ReceiveStarting:
      receive_target = {p.PathName, !p.PathName.empty() && FileExists(p.PathName)};
      break;
    case LogCode::FileReceived:
      if (!p.SentName.empty()) stored_elsewhere.push_back(Leaf(p.PathName));
      HoldMessage("Receive file ok" + StoredAsNote(p), 2000);
      break;
    case LogCode::ReceiveFailed:
      DropEmptyFailedFile(p);
      HoldMessage(FailureText("Receive FAILED! Error: "), 5000);
      break;
    case LogCode::FileSent:
      CountEndedFile(p);
      HoldMessage("Transmit Ok", 2000);
      break;
    case LogCode::TransmitFailed:
      CountEndedFile(p);
      HoldMessage(FailureText("Transmit Failed! Error: "), 5000);
      break;
    case LogCode::FileSkippedByReceiver: CountEndedFile(p); break;
    case LogCode::TextReceived:
      // A Kermit peer's message, on the message row, not over the screen.
      if (auto* k = dynamic_cast<KermitEngine*>(&p)) HoldMessage(k->RemoteMessage, 3000);
      break;
    default: break;
  }
}

}  // namespace talvern
