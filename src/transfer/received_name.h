#pragma once
// Received file names are outside input: they never leave the receive
// directory.
#include <string>
#include <string_view>

namespace talvern {

// The name a received file is stored under, relative to the receive
// directory. The sender's directory is dropped (split on "/", "\" and ":")
// unless `keep_path`, which keeps only a relative path of safe components.
// A component that begins with "." would be hidden (and could be a shell's
// start-up file): its dot becomes "_", so ".bashrc" is stored as "_bashrc".
// False for an empty name, ".", "..", a name with control characters, or
// with `keep_path` a ".." anywhere.
bool SafeReceivedName(std::string_view sent, bool keep_path, std::string& name);

}  // namespace talvern
