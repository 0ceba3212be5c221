// Finds the kind of line a name stands for.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/lines/host_line.h"
#include "platform/lines/host_line_kinds.h"
#include "platform/lines/loopback_line.h"

namespace talvern::platform {
namespace {

// Changes name only on a match, so OpenHostLine can try one prefix after another on the same view:
// "tcp:host:23" becomes "host:23". substr clamps its length, so a name shorter than the prefix
// just compares unequal.
bool TakePrefix(std::string_view& name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  return true;
}

std::unique_ptr<HostLine> OpenInheritedDescriptor(std::string_view number, std::string& error) {
  int fd = 0;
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
  // The copy gets the lowest free number from 3 up, so it cannot land on a closed standard stream,
  // and it closes on exec. A number that is not open fails here.
  if (copy < 0) {
    error = "fd:" + std::string(number) + ": " + std::strerror(errno);
    return nullptr;
  }
  return MakeDescriptorLine(copy, "fd " + std::string(number), error);
}

std::atomic<ModemLineFactory> modem_factory{nullptr};
std::atomic<uint32_t> line_state_changes{0};
std::atomic<LineNoticeSink> notice_sink{nullptr};

std::unique_ptr<HostLine> OpenModemLine(std::string_view options, std::string& error) {
  // One load serves both the test and the call, so a factory replaced meanwhile cannot turn the
  // call into a null one. The acquire pairs with the release in SetModemLineFactory.
  if (ModemLineFactory factory = modem_factory.load(std::memory_order_acquire)) return factory(options, error);
  error = "modem: no virtual modem in this program";
  return nullptr;
}

}  // namespace

// Only a difference from an earlier reading means anything, and it does not say which line
// changed.
uint32_t LineStateChanges() { return line_state_changes.load(std::memory_order_acquire); }

// No wake-up of its own: the line's signals change with it, which reaches
// the UART, and a program may be ending while a pump notes a hang-up.
void NoteLineStateChange() { line_state_changes.fetch_add(1, std::memory_order_acq_rel); }

void SetModemLineFactory(ModemLineFactory factory) { modem_factory.store(factory, std::memory_order_release); }

void SetLineNoticeSink(LineNoticeSink sink) { notice_sink.store(sink, std::memory_order_release); }

void PostLineNotice(const std::string& text) {
  // With a null sink, the initial state or one set again later, the text goes to standard error.
  // The sink runs on the caller's thread.
  if (LineNoticeSink sink = notice_sink.load(std::memory_order_acquire)) {
    sink(text);
  } else {
    std::fprintf(stderr, "TALVERN: %s\n", text.c_str());
  }
}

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
  // The bare name and "modem," with options end in the same factory; "modemx" matches neither and
  // falls through to the error.
  if (name == "modem") return OpenModemLine("", error);
  if (TakePrefix(rest, "modem,")) return OpenModemLine(rest, error);
  if (!name.empty() && name.front() == '/') return OpenSerialDeviceLine(std::string(name), error);
  error.assign(1, '"').append(name).append(
      "\": unknown line (a device path, pty, tcp:HOST:PORT, listen:[ADDR:]PORT, exec:COMMAND, stdio, fd:N, "
      "loopback or modem)");
  return nullptr;
}

}  // namespace talvern::platform
