#pragma once
// The one reading of a network address a user types: "tcp:HOST:PORT",
// "listen:[ADDR:]PORT", the virtual modem's "listen=[ADDR:]PORT" and its
// dial string "HOST[:PORT]". A host that holds colons (IPv6) is written in
// brackets, "[::1]:23"; without them the last colon starts the port, unless
// the port may be left out, when the whole text is the host.
#include <cstdint>
#include <string>
#include <string_view>

namespace talvern::platform {

struct HostPortRules {
  // Taken when the text is a bare port; empty: the host must be given.
  std::string_view default_host;
  // Taken when the text names no port; negative: the port must be given.
  int default_port = -1;
  // Port 0 (any free port, for a listener) is allowed.
  bool any_port = false;
};

// A listener's "[ADDR:]PORT": the loopback address unless one is named, and
// port 0 for any free port.
inline constexpr HostPortRules kListenerRules{"127.0.0.1", -1, true};

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// False for a text the rules do not admit (empty host or port, a port that
// is not 1..65535, an unclosed bracket).
bool ParseHostPort(std::string_view text, const HostPortRules& rules, HostPort& out);

}  // namespace talvern::platform
