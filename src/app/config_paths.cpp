/*
 * Works out where the user's own files live from the environment and makes that folder when asked.
 * UserConfigDirectory gives the folder on which the other two public functions build, and it is
 * worked out anew at each call.
 */
#include "app/config_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/config_record.h"

namespace talvern {
namespace {

// Unset, empty and relative values all give an empty string.
std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

bool MakeFolder(const std::string& path) {
  // EEXIST may also mean a plain file of that name, so stat decides; it follows links, so a link
  // to a folder counts.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

}  // namespace

std::string UserConfigDirectory() {
  std::string base = AbsoluteVariable("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = AbsoluteVariable("HOME");
    if (home.empty()) return {};
    base = home + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/talvern";
}

bool MakeUserConfigDirectory() {
  const std::string folder = UserConfigDirectory();
  if (folder.empty()) return false;
  // Starts at 1 to pass over the root slash: "/home/u/.config/talvern" makes "/home", "/home/u"
  // and "/home/u/.config" in turn, and the last folder after the loop.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    if (!MakeFolder(folder.substr(0, slash))) return false;
  }
  return MakeFolder(folder);
}

std::string DefaultConfigPath() {
  if (::access(kDefaultConfigFileName, F_OK) == 0) return kDefaultConfigFileName;
  const std::string folder = UserConfigDirectory();
  if (folder.empty()) return kDefaultConfigFileName;
  return folder + "/" + kDefaultConfigFileName;
}

}  // namespace talvern
