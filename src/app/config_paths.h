#pragma once
// Where TALVERN keeps a user's own files when none is named: the
// configuration, the dialling directory and the other settings files.
#include <string>

namespace talvern {

// $XDG_CONFIG_HOME/talvern, else $HOME/.config/talvern; empty when neither
// gives an absolute folder (a relative XDG_CONFIG_HOME is ignored, as the
// XDG rules say, so a file never lands wherever the program was started).
std::string UserConfigDirectory();

// Makes UserConfigDirectory() and its parents (mode 0700 for the new
// ones); true when it exists afterwards.
bool MakeUserConfigDirectory();

// The configuration file when none is named: TALVERN.DAT in the current
// folder if one is there, else the one in UserConfigDirectory(), where a
// new one is saved too.
std::string DefaultConfigPath();

}  // namespace talvern
