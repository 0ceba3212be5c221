#pragma once
// The kinds of host line, one factory each; OpenHostLine picks one by name.
// Each returns nullptr with the reason in `error` when it cannot open.
#include <memory>
#include <string>
#include <string_view>

#include "platform/lines/host_line.h"

namespace talvern::platform {

// A serial device (termios2, exclusive).
std::unique_ptr<HostLine> OpenSerialDeviceLine(const std::string& path, std::string& error);
// A new pseudo-terminal; its slave path goes to standard error.
std::unique_ptr<HostLine> OpenPtyLine(std::string& error);
// "HOST:PORT" for a connection, "[ADDR:]PORT" for a listener.
std::unique_ptr<HostLine> OpenTcpLine(std::string_view host_port, std::string& error);
std::unique_ptr<HostLine> OpenListenLine(std::string_view address_port, std::string& error);
// /bin/sh -c COMMAND on a pty of its own.
std::unique_ptr<HostLine> OpenExecLine(std::string_view command, std::string& error);
// `in_fd` and `out_fd` in raw mode while open ("stdio" passes 0 and 1).
std::unique_ptr<HostLine> OpenStdioLine(int in_fd, int out_fd, std::string& error);

}  // namespace talvern::platform
