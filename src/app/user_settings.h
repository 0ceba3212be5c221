#pragma once
// The user's settings file, $XDG_CONFIG_HOME/talvern/settings: lines of
// NAME = VALUE, '#' starting a comment. It holds what the 16-byte
// configuration record has no room for; a command-line option wins over it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvern {

inline constexpr std::size_t kMaxScrollbackLines = 1000000;

// The file's path: UserConfigDirectory()/settings, or empty.
std::string UserSettingsPath();

// "scrollback = LINES" from the settings text, when it is a number from 0
// to kMaxScrollbackLines; the last such line counts, other lines are passed over.
std::optional<std::size_t> ScrollbackLinesSetting(std::string_view text);

// The same from the file at `path`; nothing when it cannot be read or is
// not a regular file.
std::optional<std::size_t> ReadScrollbackLinesSetting(const std::string& path);

}  // namespace talvern
