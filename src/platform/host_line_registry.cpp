// Finds the kind of line a name stands for.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host_line.h"
#include "platform/host_line_kinds.h"
#include "platform/loopback_line.h"
#include "platform/virtual_modem.h"

namespace talvern::platform {
namespace {

// Strips the prefix only on a match and otherwise leaves the name untouched, so OpenHostLine can
// try one prefix after another on the same view: "tcp:host:23" becomes "host:23".
bool TakePrefix(std::string_view& name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  return true;
}

std::unique_ptr<HostLine> OpenInheritedDescriptor(std::string_view number, std::string& error) {
  int fd = 0;
  // Nine digits at most, so the largest number accepted, 999999999, still fits an int.
  bool digits = !number.empty() && number.size() <= 9;
  for (char c : number) {
    if (c < '0' || c > '9') digits = false;
    fd = fd * 10 + (c - '0');
  }
  if (!digits) {
    error = "fd:" + std::string(number) + ": expected fd:NUMBER";
    return nullptr;
  }
  // A copy: closing the line leaves the inherited descriptor as it was.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Fails, for example, when no descriptor with that number is open.
  if (copy < 0) {
    error = "fd:" + std::string(number) + ": " + std::strerror(errno);
    return nullptr;
  }
  // The line now owns the copy, but its description shows the number the user gave.
  return MakeDescriptorLine(copy, "fd " + std::string(number), error);
}

}  // namespace

// Whole names are compared with the full name, prefixes with the rest. Returns null with the
// reason in the error text, which is cleared first so that no older message survives.
std::unique_ptr<HostLine> OpenHostLine(std::string_view name, std::string& error) {
  error.clear();
  std::string_view rest = name;
  if (name == "pty") return OpenPtyLine(error);
  if (name == "stdio") return OpenStdioLine(STDIN_FILENO, STDOUT_FILENO, error);
  if (TakePrefix(rest, "tcp:")) return OpenTcpLine(rest, error);
  if (TakePrefix(rest, "listen:")) return OpenListenLine(rest, error);
  if (TakePrefix(rest, "exec:")) return OpenExecLine(rest, error);
  if (TakePrefix(rest, "fd:")) return OpenInheritedDescriptor(rest, error);
  if (name == "loopback") return MakeLoopbackLine();
  if (name == "modem") return MakeVirtualModemLine("", error);
  // The comma keeps this apart from plain "modem", which passes empty options.
  if (TakePrefix(rest, "modem,")) return MakeVirtualModemLine(rest, error);
  if (!name.empty() && name.front() == '/') return OpenSerialDeviceLine(std::string(name), error);
  // An empty name ends up here too and is reported as a pair of quotes.
  error.assign(1, '"').append(name).append(
      "\": unknown line (a device path, pty, tcp:HOST:PORT, listen:[ADDR:]PORT, exec:COMMAND, stdio, fd:N, "
      "loopback or modem)");
  return nullptr;
}

}  // namespace talvern::platform
