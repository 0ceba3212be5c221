#include "app/config_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace talvern {
namespace {

constexpr uint8_t kHighestPort = 7;
constexpr uint8_t kHighestParity = 4;
constexpr uint8_t kHighestDialMode = 2;

// Low byte first, whatever the machine's own order: 0x7674 is stored as 0x74, 0x76.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool WriteAll(int fd, const uint8_t* data, std::size_t n) {
  while (n > 0) {
    // A short write is no error; the loop goes on with the remaining bytes.
    const ssize_t done = ::write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// The file a save really replaces: the target of a symbolic link, so the
// link survives the rename.
std::string SaveTarget(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) != nullptr) return resolved;
  }
  return name;
}

// TALVERN.DAT gives the current directory and conf/a.dat gives conf. For /a.dat the substring
// would be empty, so the root is returned by name.
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside `target`, created with the mode an ordinary create would
// give it (0666 less the umask), or the old file's mode when it exists.
int CreateTemporary(const std::string& target, std::string& temp_name) {
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  static unsigned counter = 0;
  // O_EXCL refuses a name already in use with EEXIST, and the counter then gives the next one to
  // try. Any other error ends the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_name = target + ".tmp" + std::to_string(::getpid()) + "." +
                std::to_string(++counter + static_cast<unsigned>(std::time(nullptr) % 100000));
    const int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The umask has already cut the mode given to open, so the old permission bits are set
      // explicitly.
      if (exists) (void)::fchmod(fd, old.st_mode & 07777);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

ConfigBytes SerializeConfigRecord(const ConfigRecord& r) {
  ConfigBytes b{};
  Put16(&b[0], r.Magic);
  b[2] = r.PortNumber;
  // Shifted as unsigned, one byte at a time: 2400 is 0x960 and is stored as 0x60, 0x09, 0, 0.
  const auto baud = static_cast<uint32_t>(r.Baud);
  b[3] = static_cast<uint8_t>(baud);
  b[4] = static_cast<uint8_t>(baud >> 8);
  b[5] = static_cast<uint8_t>(baud >> 16);
  b[6] = static_cast<uint8_t>(baud >> 24);
  b[7] = r.Parity;
  b[8] = r.DataBits;
  b[9] = r.StopBits;
  b[10] = r.DialMode;
  b[11] = r.SoftwareFlowOption;
  Put16(&b[12], r.HardwareFlowOption);
  Put16(&b[14], r.PortOptions);
  return b;
}

bool ParseConfigRecord(const ConfigBytes& b, ConfigRecord& r) {
  // Filled apart from r, so a rejected record leaves the caller's values unchanged.
  ConfigRecord parsed;
  parsed.Magic = Get16(&b[0]);
  parsed.PortNumber = b[2];
  parsed.Baud = static_cast<int32_t>(static_cast<uint32_t>(b[3]) | (static_cast<uint32_t>(b[4]) << 8) |
                                     (static_cast<uint32_t>(b[5]) << 16) | (static_cast<uint32_t>(b[6]) << 24));
  parsed.Parity = b[7];
  parsed.DataBits = b[8];
  parsed.StopBits = b[9];
  parsed.DialMode = b[10];
  parsed.SoftwareFlowOption = b[11];
  parsed.HardwareFlowOption = Get16(&b[12]);
  parsed.PortOptions = Get16(&b[14]);
  if (parsed.Magic != kConfigMagic || parsed.PortNumber > kHighestPort || parsed.Parity > kHighestParity ||
      parsed.DataBits < 5 || parsed.DataBits > 8 || parsed.StopBits < 1 || parsed.StopBits > 2) {
    return false;
  }
  if (parsed.DialMode > kHighestDialMode) parsed.DialMode = 0;
  r = parsed;
  return true;
}

ConfigReadResult ReadConfigFile(const std::string& name, ConfigRecord& record) {
  // Never a FIFO or a device: opening a FIFO waits for a writer, and
  // opening a device may act on it. Looked at before the open and again on
  // what opened. (A directory opens and then fails to read.)
  auto special = [](const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); };
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && special(st)) return ConfigReadResult::kNotAConfiguration;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ConfigReadResult::kUnreadable;
  if (::fstat(fd, &st) != 0 || special(st)) {
    ::close(fd);
    return ConfigReadResult::kNotAConfiguration;
  }
  ConfigBytes bytes{};
  std::size_t got = 0;
  bool failed = false;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);  // an error here after a good read changes nothing
  if (failed) return ConfigReadResult::kUnreadable;
  if (got != bytes.size() || !ParseConfigRecord(bytes, record)) return ConfigReadResult::kNotAConfiguration;
  return ConfigReadResult::kValid;
}

bool ReadConfigRecord(const std::string& name, ConfigRecord& record) {
  return ReadConfigFile(name, record) == ConfigReadResult::kValid;
}

ConfigSaveResult WriteConfigRecord(const std::string& name, const ConfigRecord& record) {
  const std::string target = SaveTarget(name);
  // Replacing through the directory would overwrite a file the user may not
  // write; a plain create would have failed there, so this one does too.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) {
    return ConfigSaveResult::kOpenFailed;
  }
  struct stat st {};
  // A device or pipe is refused, since the rename would put a plain file in its place.
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ConfigSaveResult::kOpenFailed;
  if (::access(DirectoryOf(target).c_str(), W_OK | X_OK) != 0) return ConfigSaveResult::kOpenFailed;

  std::string temp;
  const int fd = CreateTemporary(target, temp);
  if (fd < 0) return ConfigSaveResult::kOpenFailed;
  const ConfigBytes bytes = SerializeConfigRecord(record);
  // Flushed before the rename; otherwise a crash could leave the target's name on a file whose
  // contents never reached the disk.
  if (!WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return ConfigSaveResult::kWriteFailed;
  }
  // A close can still report a write error, so the rename waits for it. Both names lie in one
  // directory, where rename replaces the target in a single step.
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ConfigSaveResult::kCloseFailed;
  }
  return ConfigSaveResult::kSaved;
}

}  // namespace talvern
