/*
 * Splits a typed address by trying brackets first, then the last colon, then a bare port, and
 * fills what is left out from the caller's rules. The port's digits and range are checked
 * afterwards in one place. The result is written only when everything passed, so a failed parse
 * leaves it as it was.
 */
#include "platform/lines/host_port.h"

namespace talvern::platform {
namespace {

bool ParsePortNumber(std::string_view text, bool any_port, uint16_t& port) {
  // Five digits give at most 99999, so value cannot wrap before the range check.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535 || (value == 0 && !any_port)) return false;
  port = uint16_t(value);
  return true;
}

}  // namespace

bool ParseHostPort(std::string_view text, const HostPortRules& rules, HostPort& out) {
  std::string_view host = text;
  std::string_view port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // "::1" has two colons: with a default port it is all host, while without one "::1:23" splits
    // into "::1" and 23.
    const bool bare_v6 = text.find(':') != colon;
    if (!bare_v6 || rules.default_port < 0) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      has_port = true;
    }
  } else if (rules.default_port < 0 && !rules.default_host.empty()) {
    host = rules.default_host;
    port = text;
    has_port = true;
  }
  if (host.empty()) return false;
  uint16_t number = 0;
  if (has_port) {
    if (!ParsePortNumber(port, rules.any_port, number)) return false;
  } else {
    if (rules.default_port < 0) return false;
    number = uint16_t(rules.default_port);
  }
  out.host.assign(host);
  out.port = number;
  return true;
}

}  // namespace talvern::platform
