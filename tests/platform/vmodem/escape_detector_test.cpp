/*
 * Checks when three escape characters in the data stream count as a request to leave data mode.
 * Each test calls Configure, then Restart, which sets the moment the first guard time runs from,
 * then Feed with growing times in nanoseconds. Then armed() tells whether the characters qualify,
 * and Due() whether the silence after them has lasted.
 */
#include "platform/vmodem/escape_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvern::platform {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kGuard = 200 * kMs;

// Bytes written at a time (ms after data mode began).
struct Burst {
  int64_t at_ms;
  std::string bytes;
};

TEST(EscapeDetector, GuardTimesDecide) {
  struct Case {
    const char* what;
    std::vector<Burst> bursts;
    bool armed;
  };
  // The limits are inclusive: exactly 200 ms of silence before the first character is enough, and
  // a 200 ms gap (350 to 550) passes where 201 ms (300 to 501) does not.
  const Case cases[] = {
      {"guard before, one burst", {{200, "+++"}}, true},
      {"spaced inside the guard", {{300, "+"}, {350, "+"}, {550, "+"}}, true},
      {"no guard before", {{100, "+++"}}, false},
      {"data just before", {{300, "x+++"}}, false},
      {"data just after", {{300, "+++y"}}, false},
      {"a gap longer than the guard", {{300, "++"}, {501, "+"}}, false},
      {"four of them", {{300, "++++"}}, false},
      {"a fresh start after a broken one", {{300, "+x"}, {600, "+++"}}, true},
      {"data in a later burst", {{300, "+++"}, {350, "z"}}, false},
  };
  for (const Case& c : cases) {
    EscapeDetector d;
    d.Configure('+', kGuard);
    d.Restart(0);
    int64_t last = 0;
    for (const Burst& b : c.bursts) {
      last = b.at_ms * kMs;
      d.Feed(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size(), last);
    }
    EXPECT_EQ(d.armed(), c.armed) << c.what;
    if (c.armed) {
      EXPECT_FALSE(d.Due(last + kGuard - 1)) << c.what;
      EXPECT_TRUE(d.Due(last + kGuard)) << c.what;
    }
  }
}

TEST(EscapeDetector, RegistersChangeCharacterOrDisable) {
  EscapeDetector d;
  const uint8_t pluses[] = {'+', '+', '+'};
  const uint8_t dashes[] = {'-', '-', '-'};
  d.Configure('-', kGuard);
  d.Restart(0);
  d.Feed(pluses, 3, kGuard);
  EXPECT_FALSE(d.armed());
  // At 600 ms, so the pluses fed at 200 ms, plain data here, are more than a guard time back.
  d.Feed(dashes, 3, 3 * kGuard);
  EXPECT_TRUE(d.armed());
  d.Configure(200, kGuard);  // S2 above 127: no escape at all
  d.Restart(0);
  const uint8_t high[] = {200, 200, 200};
  d.Feed(high, 3, kGuard);
  EXPECT_FALSE(d.armed());
}

}  // namespace
}  // namespace talvern::platform
