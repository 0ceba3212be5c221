#include "platform/lines/serial_device_list.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace talvern::platform {
namespace {

namespace fs = std::filesystem;

struct DeviceKind {
  std::string_view prefix;
  // Opening a USB serial device raises DTR, which resets many boards; such
  // a node exists only while its device is there, so being allowed to open
  // it is the test. A ttyS node exists whether or not a UART answers, so it
  // is opened.
  bool probe_by_opening;
};
constexpr std::array<DeviceKind, 3> kKinds = {{{"ttyS", true}, {"ttyUSB", false}, {"ttyACM", false}}};

// The number after the kind's prefix; -1 unless the rest is all digits.
long DeviceNumber(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 6) return -1;
  long n = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool IsCharacterDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool Opens(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios2 t{};
  const bool serial = ioctl(fd, TCGETS2, &t) == 0;
  close(fd);
  return serial;
}

bool Usable(const std::string& path, const DeviceKind& kind) {
  if (!IsCharacterDevice(path)) return false;
  return kind.probe_by_opening ? Opens(path) : access(path.c_str(), R_OK | W_OK) == 0;
}

void AddById(const fs::path& root, std::vector<SerialDeviceEntry>& out) {
  std::error_code ec;
  const fs::path dir = root / "serial" / "by-id";
  std::vector<SerialDeviceEntry> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_symlink(ec)) continue;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec) continue;
    if (target.is_relative()) target = (dir / target).lexically_normal();
    if (!IsCharacterDevice(target.string())) continue;  // dangling, or not a device
    found.push_back({entry.path().string(), target.string()});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  out.insert(out.end(), found.begin(), found.end());
}

void AddDevices(const fs::path& root, std::vector<SerialDeviceEntry>& out) {
  struct Found {
    std::size_t kind;
    long number;
    std::string path;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      const long number = DeviceNumber(name, kKinds[k].prefix);
      if (number >= 0 && Usable(entry.path().string(), kKinds[k])) found.push_back({k, number, entry.path().string()});
    }
  }
  // ttyS2 before ttyS10.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.kind != b.kind ? a.kind < b.kind : a.number < b.number; });
  for (const Found& f : found) out.push_back({f.path, ""});
}

}  // namespace

std::vector<SerialDeviceEntry> ListSerialDevices(const std::string& root) {
  std::vector<SerialDeviceEntry> out;
  AddById(root, out);
  AddDevices(root, out);
  return out;
}

std::string SerialDeviceText(const SerialDeviceEntry& entry) {
  return entry.target.empty() ? entry.path : entry.path + " -> " + entry.target;
}

}  // namespace talvern::platform
