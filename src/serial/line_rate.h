#pragma once
// The line rates a port takes: 110 up to what USB adapters run at. Rates a
// divisor of 115200 gives go into the UART's divisor latch as they always
// did; any other into its rate latch (platform/pc/uart_registers.h). Whether
// the device behind it runs at that rate is the device's business.
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvern::uart {

inline constexpr int32_t kLowestBaud = 110;
inline constexpr int32_t kHighestBaud = 12'000'000;

// A rate typed by the user (decimal digits only, in range); none otherwise.
std::optional<int32_t> ParseBaudRate(std::string_view text);

}  // namespace talvern::uart
