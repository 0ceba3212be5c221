#pragma once
// The configuration file as the application uses it: the values read at
// start-up, the record built from the live objects, and the save (X) and
// load (L) commands of the port parameters dialog.
#include <string>

#include "app/config_record.h"
#include "app/terminal_line.h"

namespace talvern {

struct StartupConfig {
  TerminalPortSettings port;  // port number, line, flow settings, option word
  uint8_t dial_mode = 0;
};

// The record's values, or the defaults when there is no file or the file is
// not a configuration (it is left as it is); a file that cannot be read ends
// the program ("Error reading ").
StartupConfig LoadStartupConfig(const std::string& name);
TerminalPortSettings SettingsFromRecord(const ConfigRecord& record);

ConfigRecord FillConfigRecord();
// Reopens TerminalUart with the record's settings; when that fails, shows
// "Unable to open " and reopens the previous settings.
void ApplyConfigRecord(const ConfigRecord& record);
// Opens TerminalUart with `settings` again; the program cannot go on without
// its port, so a failure ends it ("Error reinitializing TerminalUart").
void ReopenOrFatal(const TerminalPortSettings& settings);

void SaveConfigCommand();
void LoadConfigCommand();

}  // namespace talvern
