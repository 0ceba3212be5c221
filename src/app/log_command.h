#pragma once
// The timestamped log as a command: L in the F5 options turns it on (asking
// for the file) or off, and the terminal keeps it written while it waits.
namespace talvern {

void LogToggleCommand();
// While the terminal waits: the log's pending text to its file, and a
// write that failed named once on the message row.
void KeepLogWritten();

}  // namespace talvern
