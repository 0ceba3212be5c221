/*
 * Runs a table of before and after line states through SignalDeltas and compares the delta bits.
 * Simultaneous changes are ORed together: CTS, DSR and DCD rising at once give 0x01 | 0x02 | 0x08
 * = 0x0B.
 */
#include "platform/lines/pumped_line.h"

#include <gtest/gtest.h>

namespace talvern::platform {
namespace {

TEST(SignalDeltas, MapLineChangesToMsrDeltas) {
  namespace s = line_signal;
  struct Case {
    uint8_t before, after, deltas;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, s::kCts, 0x01},
      {s::kCts, 0, 0x01},
      {0, s::kDsr, 0x02},
      {0, s::kRi, 0x00},  // RI counts on its trailing edge only
      {s::kRi, 0, 0x04},
      {0, s::kDcd, 0x08},
      {s::kDcd | s::kCts, s::kCts, 0x08},
      {0, s::kCts | s::kDsr | s::kDcd, 0x0B},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SignalDeltas(c.before, c.after), c.deltas) << int(c.before) << " -> " << int(c.after);
}

}  // namespace
}  // namespace talvern::platform
