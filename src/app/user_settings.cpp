/*
 * Locates the settings file and reads the scroll-back size from it. ReadScrollbackLinesSetting
 * loads the whole file and hands the text to ScrollbackLinesSetting, which parses without touching
 * the disk. An empty path, a file that cannot be opened and a missing or bad value all give an
 * empty optional, so a caller cannot tell them apart.
 */
#include "app/user_settings.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/config_paths.h"

namespace talvern {
namespace {

std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string UserSettingsPath() {
  const std::string folder = UserConfigDirectory();
  return folder.empty() ? std::string() : folder + "/settings";
}

std::optional<std::size_t> ScrollbackLinesSetting(std::string_view text) {
  std::optional<std::size_t> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || Trim(line.substr(0, equals)) != "scrollback") continue;
    const std::string_view value = Trim(line.substr(equals + 1));
    // Digits alone, seven at most, keep std::stoul from throwing; seven are enough for 1000000. A
    // sign or a longer zero-padded number is passed over, and an earlier good line keeps its
    // value.
    if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::size_t lines = std::stoul(std::string(value));
    if (lines <= kMaxScrollbackLines) found = lines;
  }
  return found;
}

std::optional<std::size_t> ReadScrollbackLinesSetting(const std::string& path) {
  struct stat st {};
  // A FIFO or device here would hold up the start.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return ScrollbackLinesSetting(text.str());
}

}  // namespace talvern
