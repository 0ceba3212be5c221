/*
 * Parses a decimal line rate, refusing signs, spaces and out-of-range values.
 */
#include "serial/line_rate.h"

namespace talvern::uart {

std::optional<int32_t> ParseBaudRate(std::string_view text) {
  // Nine digits reach at most 999999999, so rate cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int32_t rate = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    rate = rate * 10 + (c - '0');
  }
  if (rate < kLowestBaud || rate > kHighestBaud) return std::nullopt;
  return rate;
}

}  // namespace talvern::uart
