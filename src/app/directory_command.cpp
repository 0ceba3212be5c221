/*
 * Shows the dialling directory in a pop-up, lets the user change it, and puts a chosen entry
 * through to the terminal. DirectoryCommand loads the file and lends one DiallingDirectory to
 * DirectoryList, whose Run loop draws, reads a key and saves after a change; the index it gives
 * back is called once the pop-up is closed. A call has a fixed order: emulation, line, rate and
 * framing, then dialling if the target is a number. CallAndRecord then stamps the time and writes
 * the file again.
 */
#include "app/directory_command.h"

#include <ctime>
#include <functional>
#include <optional>

#include "app/app_screen.h"
#include "app/config_commands.h"
#include "app/message_row.h"
#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/settings_dialogs.h"
#include "app/terminal_app.h"
#include "app/terminal_emulation.h"
#include "app/text_format.h"
#include "platform/console/keyboard.h"
#include "serial/port_registry.h"

namespace talvern {
namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kEnter = 13;

// The list's pop-up and its rows (inside the frame).
constexpr int kLeft = 2;
constexpr int kTop = 3;
constexpr int kRight = 79;
constexpr int kBottom = 21;
constexpr int kInnerLeft = kLeft + 1;
constexpr int kInnerWidth = kRight - kLeft - 1;
constexpr int kHeaderRow = kTop + 1;
constexpr int kFirstEntryRow = kTop + 3;
// Entries take rows 6 to 17, the keys row is 19 and the problem row 20, above the frame's bottom
// at 21. More than 13 would run into the keys row.
constexpr int kShownEntries = 12;
constexpr int kKeysRow = kBottom - 2;
constexpr int kProblemRow = kBottom - 1;
constexpr uint8_t kSelectedAttr = 0x07;

// The marker's 2 cells, these four widths, a blank after each and a 16-character date take 2 + 54
// + 4 + 16 = 76 cells, all of kInnerWidth. A wider column leaves too little room for the date.
constexpr int kNameWidth = 14;
constexpr int kTargetWidth = 24;
constexpr int kFramingWidth = 11;
constexpr int kEmulationWidth = 5;
constexpr int kFieldMaximum = 255;

std::string Column(std::string_view text, int width) { return std::string(PadTo(text, width).view()) + " "; }

std::string EntryRow(const DirectoryEntry& e) {
  std::string last = e.last_called;
  if (last.size() > 10 && last[10] == 'T') last[10] = ' ';
  return Column(e.name, kNameWidth) + Column(e.target, kTargetWidth) + Column(e.framing, kFramingWidth) +
         Column(e.emulation, kEmulationWidth) + last;
}

// An empty or unknown name changes nothing. "plain" only turns AnsiMode off, while a known name
// also sets ChosenEmulation, which keeps OpenEntryLine from selecting the port's default over it.
void ApplyEmulation(TerminalApp& app, std::string_view name) {
  if (name.empty()) return;
  if (UpperCase(name).view() == "PLAIN") {
    app.AnsiMode = false;
    return;
  }
  const std::optional<EmulationKind> kind = EmulationByName(name);
  if (!kind) return;
  app.AnsiMode = true;
  app.ChosenEmulation = kind;
  SelectEmulation(*kind);
}

// Puts `target` behind the terminal's port with its settings as they are;
// on failure names it and goes back to the line it had.
bool OpenEntryLine(TerminalApp& app, const std::string& target) {
  TerminalLine& line = app.TerminalUart;
  // Settings and line name are taken before the close and before SetComLine replaces the name,
  // since going back after a failure needs both.
  const TerminalPortSettings previous = line.CurrentSettings();
  const uint8_t port = previous.PortNumber;
  const std::string previous_line = app.ComLineName ? app.ComLineName(port) : std::string();
  line.CloseTerminalPort();
  if (app.SetComLine) app.SetComLine(port, target);
  // Before the line opens: an exec: child is told the emulation's TERM.
  if (!app.ChosenEmulation && app.DefaultEmulationOf) SelectEmulation(app.DefaultEmulationOf(port));
  const bool opened = line.OpenTerminalPort(previous);
  if (!opened) {
    std::string why = app.LineFailureDetail ? app.LineFailureDetail(port) : std::string();
    why = why.substr(0, why.find('\n'));
    ShowError("Unable to open " + target + (why.empty() ? "" : ": " + why));
    ClearMessage();
    if (app.SetComLine) app.SetComLine(port, previous_line);
    ReopenOrFatal(previous);
  }
  // Needed on both paths, because the port was closed even when the old line came back; the modem
  // must point at the port the terminal has now.
  InstallPortHooks();
  if (app.Modem) app.Modem->Port = &line.Port();
  if (opened && app.LineNotice) {
    const std::string notice = app.LineNotice(port);
    if (!notice.empty()) ShowMessage(notice, false, false);
  }
  return opened;
}

// A rate of 0 means the entry gave none, so the port keeps everything. "9600" changes the rate
// alone; "9600 7E1" also sets 7 data bits, parity 2 (E in "NOEMS") and 1 stop bit.
void ApplyFraming(CommPort& port, std::string_view framing) {
  const DirectoryFraming f = ParseDirectoryFraming(framing);
  if (f.baud == 0) return;
  port.ChangeBaud(f.baud);
  if (!f.has_format) return;
  port.ChangeDataBits(f.data_bits);
  port.ChangeParity(f.parity);
  port.ChangeStopBits(f.stop_bits);
}

// --- the list

class DirectoryList {
 public:
  DirectoryList(DiallingDirectory& directory, std::string path, std::vector<DirectoryProblem> problems)
      : directory_(directory), path_(std::move(path)), problems_(std::move(problems)) {}

  // Until Esc (nothing) or Enter (the entry to call).
  std::optional<std::size_t> Run();

 private:
  void Draw();
  void Move(int by);
  bool Save();
  // Prompts for every field of `entry` (its values the defaults); false
  // when the user cancelled.
  bool EditEntry(DirectoryEntry& entry, std::optional<std::size_t> editing);
  bool AskField(std::string_view prompt, std::string& value, bool required,
                const std::function<std::string(std::string_view)>& check);
  void Add();
  void Edit();
  void Delete();

  DiallingDirectory& directory_;
  std::string path_;
  std::vector<DirectoryProblem> problems_;
  std::size_t selected_ = 0;
  std::size_t first_shown_ = 0;
};

void DirectoryList::Draw() {
  const std::size_t count = directory_.EntryCount();
  // The clamp makes up for a deleted last entry; the window then moves just enough to hold the
  // selection. With first_shown_ 0 and selected_ 12 it starts at 1 and shows 1 to 12.
  if (selected_ >= count) selected_ = count == 0 ? 0 : count - 1;
  if (selected_ < first_shown_) first_shown_ = selected_;
  if (selected_ >= first_shown_ + kShownEntries) first_shown_ = selected_ - kShownEntries + 1;
  auto row = [](int y, std::string_view text, uint8_t attr) {
    app_screen::WriteAt(kInnerLeft, y, PadTo(text, kInnerWidth).view(), attr);
  };
  row(kHeaderRow, "  " + Column("Name", kNameWidth) + Column("Line or number", kTargetWidth) +
                      Column("Rate", kFramingWidth) + Column("Emul", kEmulationWidth) + "Last called",
      DialogAttr);
  for (int i = 0; i < kShownEntries; ++i) {
    const std::size_t at = first_shown_ + static_cast<std::size_t>(i);
    const int y = kFirstEntryRow + i;
    if (at >= count) {
      row(y, (count == 0 && i == 0) ? "  (no entries yet: A adds one)" : "", DialogAttr);
      continue;
    }
    const bool chosen = at == selected_;
    row(y, (chosen ? "> " : "  ") + EntryRow(directory_.Entry(at)), chosen ? kSelectedAttr : DialogAttr);
  }
  row(kKeysRow, "  Enter calls   A adds   E edits   D deletes   Esc closes", DialogAttr);
  std::string problem;
  if (!problems_.empty()) {
    problem = "  Line " + std::to_string(problems_[0].line) + " is not an entry: " + problems_[0].why;
    if (problems_.size() > 1) problem += " (" + std::to_string(problems_.size() - 1) + " more)";
  }
  row(kProblemRow, problem, DialogAttr);
}

// The lower bound is applied last, so that an empty list, where count - 1 is -1, ends at 0. Page
// up from 3 gives -9 and also ends at 0.
void DirectoryList::Move(int by) {
  const auto count = static_cast<long>(directory_.EntryCount());
  long at = static_cast<long>(selected_) + by;
  if (at >= count) at = count - 1;
  if (at < 0) at = 0;
  selected_ = static_cast<std::size_t>(at);
}

// A failed save is reported but not undone: the change stays in directory_ and goes out with the
// next save that works.
bool DirectoryList::Save() {
  std::string error;
  if (SaveDirectoryFile(path_, directory_, error)) return true;
  ShowError("Directory not saved: " + error);
  ClearMessage();
  return false;
}

bool DirectoryList::AskField(std::string_view prompt, std::string& value, bool required,
                             const std::function<std::string(std::string_view)>& check) {
  for (;;) {
    String255 text(value);
    if (!InputField(prompt, kFieldMaximum, text)) return false;
    // Kept before it is checked, so a refused answer comes back as the default to be corrected. An
    // empty answer to a required field ends the editing like a cancel.
    value = std::string(text.view());
    if (value.empty() && required) return false;
    const std::string why = check(value);
    if (why.empty()) return true;
    ShowError(why);
    ClearMessage();
  }
}

// The prompts stop at the first cancel with earlier answers already in `entry`, so callers pass a
// copy or a new entry and store it only on true.
bool DirectoryList::EditEntry(DirectoryEntry& entry, std::optional<std::size_t> editing) {
  auto name_check = [&](std::string_view name) {
    std::string why = DirectoryNameError(name);
    const auto same = directory_.Find(name);
    // When adding, `editing` is empty and any match is a duplicate; when editing, the entry may
    // match itself, so changing "bbs" to "BBS" passes.
    if (why.empty() && same && same != editing) why = "The name \"" + std::string(name) + "\" is used already";
    return why;
  };
  return AskField("Name: ", entry.name, true, name_check) &&
         AskField("Line or number to dial: ", entry.target, true, DirectoryTargetError) &&
         AskField("Rate and framing (e.g. 115200 8N1; empty keeps the port's): ", entry.framing, false,
                  DirectoryFramingError) &&
         AskField("Emulation (vt, ansi, plain; empty keeps it): ", entry.emulation, false, DirectoryEmulationError);
}

void DirectoryList::Add() {
  DirectoryEntry entry;
  if (!EditEntry(entry, std::nullopt)) return;
  directory_.Add(std::move(entry));
  selected_ = directory_.EntryCount() - 1;
  Save();
}

void DirectoryList::Edit() {
  if (directory_.EntryCount() == 0) return;
  // The whole entry is copied, so a cancel leaves the list as it was, and last_called and
  // other_fields, which are not asked for, survive.
  DirectoryEntry entry = directory_.Entry(selected_);
  if (!EditEntry(entry, selected_)) return;
  directory_.Entry(selected_) = std::move(entry);
  Save();
}

void DirectoryList::Delete() {
  if (directory_.EntryCount() == 0) return;
  if (!AskYesNo("Delete " + directory_.Entry(selected_).name + "? ", 'N')) return;
  directory_.Remove(selected_);
  Save();
}

std::optional<std::size_t> DirectoryList::Run() {
  for (;;) {
    // Drawing first also brings selected_ back into range, which Edit, Delete and Enter rely on
    // when they index with it.
    Draw();
    const app_screen::Key key = app_screen::ReadFullKey();
    if (key.extended) {
      namespace scan = platform::scan;
      switch (key.code) {
        case scan::Up: Move(-1); break;
        case scan::Down: Move(1); break;
        case scan::PgUp: Move(-kShownEntries); break;
        case scan::PgDn: Move(kShownEntries); break;
        case scan::Home: selected_ = 0; break;
        case scan::End: Move(static_cast<int>(directory_.EntryCount())); break;
        case scan::Del: Delete(); break;
        default: break;
      }
      continue;
    }
    switch (UpCase(static_cast<char>(key.code))) {
      case kEsc: return std::nullopt;
      case 'A': Add(); break;
      case 'E': Edit(); break;
      case 'D': Delete(); break;
      case kEnter:
        if (directory_.EntryCount() > 0) return selected_;
        break;
      default: break;
    }
  }
}

}  // namespace

std::string DirectoryTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &local);
  return text;
}

// The line opens with the port's old settings, so the entry's framing must come after it, and
// dialling after that. True for a number means the dialling command was run; its outcome is not
// looked at.
bool CallDirectoryEntry(const DirectoryEntry& entry, bool line_is_open) {
  TerminalApp& app = App();
  const bool is_line = DirectoryTargetIsLine(entry.target);
  ApplyEmulation(app, entry.emulation);
  if (is_line && !line_is_open && !OpenEntryLine(app, entry.target)) return false;
  ApplyFraming(app.TerminalUart.Port(), entry.framing);
  DrawStatusLine();
  if (!is_line) DialNumberCommand(entry.target);
  return true;
}

void ApplyDirectoryEmulation(const DirectoryEntry& entry) { ApplyEmulation(App(), entry.emulation); }

bool CallAndRecord(DiallingDirectory& directory, std::size_t index, const std::string& path, bool line_is_open) {
  const DirectoryEntry entry = directory.Entry(index);
  if (!CallDirectoryEntry(entry, line_is_open)) return false;
  // Set only once the call was made; if the save then fails, the result is still true.
  directory.Entry(index).last_called = DirectoryTimeNow();
  std::string error;
  if (!SaveDirectoryFile(path, directory, error)) {
    ShowError("Directory not saved: " + error);
    ClearMessage();
  }
  return true;
}

void DirectoryCommand() {
  const std::string path = DirectoryFilePath();
  if (path.empty()) {
    ShowError("No folder for the directory: set HOME or XDG_CONFIG_HOME");
    ClearMessage();
    return;
  }
  DiallingDirectory directory;
  std::vector<DirectoryProblem> problems;
  std::string error;
  if (!LoadDirectoryFile(path, directory, problems, error)) {
    ShowError("Directory not read: " + error);
    ClearMessage();
    return;
  }
  PopupRecord* popup = OpenPopup(kLeft, kTop, kRight, kBottom, DialogAttr, DialogAttr, true, "Dialling Directory");
  if (popup == nullptr) return;
  DirectoryList list(directory, path, std::move(problems));
  const std::optional<std::size_t> chosen = list.Run();
  // The call runs on the terminal's screen, not over the list.
  ClosePopup(popup);
  if (chosen) CallAndRecord(directory, *chosen, path);
}

}  // namespace talvern
