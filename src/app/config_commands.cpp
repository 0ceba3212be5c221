/*
 * Moves the port settings between the configuration record and the running terminal line. At
 * start-up the record, or the defaults, becomes a StartupConfig. Later the save command builds a
 * record from the live port and modem and writes it, while the load command reads a record and
 * reopens the port with it. The commands share the App() object, whose SaveName and LoadName keep
 * the last names typed. The port is closed before it is reopened, and the hooks and the modem's
 * port pointer are set again afterwards.
 */
#include "app/config_commands.h"

#include "app/config_paths.h"
#include "app/message_row.h"
#include "app/terminal_app.h"
#include "app/text_format.h"
#include "serial/port_registry.h"
#include "serial/tick_timer.h"

namespace talvern {
namespace {

constexpr int kNamePromptLength = 45;

// Offers `name` at a file-name prompt; false when cancelled or empty.
bool AskFileName(std::string_view prompt, std::string& name) {
  String255 edited;
  if (!edited.Assign(name)) edited.clear();  // too long to edit: start empty rather than cut it
  // The prompt edits the kept name itself, also when it is cancelled.
  const bool accepted = InputLine(prompt, kNamePromptLength, edited);
  name = edited.str();
  return accepted;
}

}  // namespace

// The buffer sizes are not in the record, so they come from constants; the dial mode is left out
// because it belongs to the modem, not the port.
TerminalPortSettings SettingsFromRecord(const ConfigRecord& r) {
  TerminalPortSettings s;
  s.PortNumber = r.PortNumber;
  s.Baud = r.Baud;
  s.Parity = r.Parity;
  s.DataBits = r.DataBits;
  s.StopBits = r.StopBits;
  s.InSize = kTerminalInputSize;
  s.OutSize = kTerminalOutputSize;
  s.HardwareFlowOption = r.HardwareFlowOption;
  s.SoftwareFlowOption = r.SoftwareFlowOption;
  s.PortOptions = r.PortOptions;
  return s;
}

StartupConfig LoadStartupConfig(const std::string& name) {
  StartupConfig config;
  // Set before the file is looked at, so both early returns with defaults carry these options.
  config.port.PortOptions = DefaultPortOptions;
  // ReadConfigFile reports a missing file as kUnreadable, which ends the program below, so absence
  // is sorted out first.
  if (!FileExists(name)) {
    FlashMessage("No config file found, using defaults", 2000);
    return config;
  }
  ShowMessage("Reading config file: " + name, false, false);
  ConfigRecord record;
  switch (ReadConfigFile(name, record)) {
    case ConfigReadResult::kValid:
      break;
    case ConfigReadResult::kUnreadable:
      FatalExit("Error reading " + name);
    case ConfigReadResult::kNotAConfiguration:
      // Someone else's file, or a broken one: it stays as it is.
      FlashMessage("Not a TALVERN configuration, using defaults: " + name, 2000);
      return config;
  }
  config.port = SettingsFromRecord(record);
  config.dial_mode = record.DialMode;
  DelayMilliseconds(1000);
  ClearMessage();
  return config;
}

// Reads the live port and modem rather than the last record loaded, so changes made since then are
// saved too. Without a modem the dial mode is stored as 0.
ConfigRecord FillConfigRecord() {
  TerminalApp& app = App();
  CommPort& port = app.TerminalUart.Port();
  ConfigRecord r;
  r.Magic = kConfigMagic;
  r.PortNumber = port.PortNumber();
  port.QueryLine(r.Baud, r.Parity, r.DataBits, r.StopBits, false);
  r.DialMode = app.Modem ? app.Modem->DialMode() : 0;
  app.TerminalUart.FlowSettings(r.HardwareFlowOption, r.PortOptions, r.SoftwareFlowOption);
  return r;
}

void ReopenOrFatal(const TerminalPortSettings& settings) {
  if (!App().TerminalUart.OpenTerminalPort(settings)) FatalExit("Error reinitializing TerminalUart");
}

void ApplyConfigRecord(const ConfigRecord& record) {
  TerminalApp& app = App();
  TerminalLine& line = app.TerminalUart;
  // Taken before the close, as the way back if the new settings do not open.
  const TerminalPortSettings previous = line.CurrentSettings();
  line.CloseTerminalPort();
  const bool opened = line.OpenTerminalPort(SettingsFromRecord(record));
  if (!opened) {
    ShowError("Unable to open " + PortName(record.PortNumber).str());
    ClearMessage();
    ReopenOrFatal(previous);
  }
  InstallPortHooks();
  if (app.Modem) {
    app.Modem->Port = &line.Port();
    // After a failed open the modem keeps its dial mode, in step with the restored port settings.
    if (opened) app.Modem->SetDialMode(record.DialMode);
  }
}

void SaveConfigCommand() {
  TerminalApp& app = App();
  if (app.SaveName.empty()) app.SaveName = app.ConfigFileName;
  if (!AskFileName("Enter name of file to save config: ", app.SaveName)) return;
  const std::string& name = app.SaveName;
  // The first save of a user's own settings makes their folder.
  const std::string own_folder = UserConfigDirectory();
  // The added slash keeps a sibling such as "talvern-old/x" from matching. The result is not
  // needed: if the folder cannot be made, WriteConfigRecord answers kOpenFailed.
  if (!own_folder.empty() && name.starts_with(own_folder + "/")) MakeUserConfigDirectory();
  switch (WriteConfigRecord(name, FillConfigRecord())) {
    case ConfigSaveResult::kSaved:
      FlashMessage("Configuration stored in " + name, 1500);
      return;
    case ConfigSaveResult::kOpenFailed:
      ShowError("Unable to open " + name);
      break;
    case ConfigSaveResult::kWriteFailed:
      ShowError("Unable to write to " + name);
      break;
    case ConfigSaveResult::kCloseFailed:
      ShowError("Unable to close to " + name);
      break;
  }
  ClearMessage();
}

void LoadConfigCommand() {
  TerminalApp& app = App();
  if (app.LoadName.empty()) app.LoadName = app.ConfigFileName;
  if (!AskFileName("Enter name of config file to load: ", app.LoadName)) return;
  // Read into a local record first, so a bad file leaves the open port untouched.
  ConfigRecord record;
  if (!ReadConfigRecord(app.LoadName, record)) {
    ShowError("Unable to read " + app.LoadName);
    return;
  }
  FlashMessage("Configuration read from " + app.LoadName, 1500);
  ClearMessage();
  ApplyConfigRecord(record);
}

}  // namespace talvern
