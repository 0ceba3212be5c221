#pragma once
// The dialling directory on the screen: a list of the entries to pick one
// to call, add, edit or delete, and calling an entry (its line opened on the
// terminal's port or its number dialled, its rate, framing and emulation
// set, the date of the call kept in the file).
#include <string>

#include "app/dialling_directory.h"

namespace talvern {

// The list (Alt-P). Reads the file anew each time; lines of it that are not
// entries are named on the list's last row.
void DirectoryCommand();

// Calls `entry` on TerminalUart. `line_is_open` says that its line is behind
// the port already (the command line put it there before start-up). A line
// that does not open is named, and the previous one reopened. False when the
// call could not be made.
bool CallDirectoryEntry(const DirectoryEntry& entry, bool line_is_open = false);

// The entry's emulation made the one in use (start-up sets it before the
// entry's line opens).
void ApplyDirectoryEmulation(const DirectoryEntry& entry);

// CallDirectoryEntry, then the date of the call saved in the file at `path`.
bool CallAndRecord(DiallingDirectory& directory, std::size_t index, const std::string& path, bool line_is_open = false);

// The local time as the file keeps it: "YYYY-MM-DDTHH:MM".
std::string DirectoryTimeNow();

}  // namespace talvern
