/*
 * Drives a small LoopbackLine from a single thread and checks that what is written comes back in
 * order, with breaks in their place and listener calls made only on real changes. The line calls
 * its listener directly, so plain counters are enough.
 */
#include "platform/lines/loopback_line.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern::platform {
namespace {

struct Recorder final : LineListener {
  int rx_ready = 0;
  int tx_space = 0;
  uint8_t deltas = 0;
  void LineRxReady() override { ++rx_ready; }
  void LineSignalsChanged(uint8_t d) override { deltas |= d; }
  void LineTxSpace() override { ++tx_space; }
};

std::string ReadRun(HostLine& line, uint8_t& errors) {
  uint8_t buffer[64];
  const std::size_t n = line.Read(buffer, sizeof buffer, errors);
  return std::string(reinterpret_cast<char*>(buffer), n);
}

TEST(LoopbackLineTest, BytesAndBreaksComeBackInOrderWithinItsCapacity) {
  LoopbackLine line(8);
  Recorder listener;
  line.SetListener(&listener);
  EXPECT_EQ(line.Signals(), line_signal::kCts | line_signal::kDsr);
  const std::string first = "abc";
  EXPECT_EQ(line.Write(reinterpret_cast<const uint8_t*>(first.data()), first.size()), 3u);
  line.SetBreak(true);
  line.SetBreak(false);
  const std::string rest = "defghij";
  // The capacity is 8. "abc" and the break have used 4 places, so 4 of these 7 bytes fit and "hij"
  // is refused.
  EXPECT_EQ(line.Write(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()), 4u);  // full
  EXPECT_EQ(listener.rx_ready, 1);  // only the empty-to-data edge

  // Preset to a non-zero value so that Read has to clear it for a clean run.
  uint8_t errors = 0xFF;
  EXPECT_EQ(ReadRun(line, errors), "abc");
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(listener.tx_space, 1);
  EXPECT_EQ(ReadRun(line, errors), std::string(1, '\0'));
  EXPECT_EQ(errors, line_error::kBreak | line_error::kFraming);
  EXPECT_EQ(ReadRun(line, errors), "defg");
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(ReadRun(line, errors), "");

  line.SetSignals(line_signal::kDsr | line_signal::kRi);
  line.SetSignals(line_signal::kDsr);
  EXPECT_EQ(listener.deltas, 0x01 | 0x04);  // CTS changed, RI trailing edge
  // Detached because `listener` was declared after `line` and is destroyed first.
  line.SetListener(nullptr);
}

}  // namespace
}  // namespace talvern::platform
