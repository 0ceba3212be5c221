/*
 * Checks ParseBaudRate against typed texts: plain decimal numbers from 110 to 12000000 give their
 * rate, and the other entries give nullopt, not a clamped or partly read number.
 */
#include "serial/line_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern::uart {
namespace {

TEST(LineRate, ParsesWhatAUserTypesAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<int32_t> rate;
  };
  // 0000009600 is refused although its value is in range, so the text counts too.
  const Case cases[] = {
      {"110", 110},           {"2400", 2400},        {"115200", 115200},     {"230400", 230400},
      {"921600", 921600},     {"250000", 250000},    {"3000000", 3000000},   {"12000000", 12000000},
      {"109", std::nullopt},  {"12000001", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt},
      {"-9600", std::nullopt}, {"9600 ", std::nullopt}, {"96OO", std::nullopt}, {"0x2580", std::nullopt},
      {"99999999999", std::nullopt}, {"0000009600", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBaudRate(c.text), c.rate) << c.text;
}

}  // namespace
}  // namespace talvern::uart
