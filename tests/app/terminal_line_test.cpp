/*
 * Checks how a TerminalLine opens, changes and reports a serial port that it gets from one
 * callback and gives back through another. The open callback returns an in-memory port, or null to
 * stand for a failed open. Results are read both from the line object and from the port underneath
 * it.
 */
#include "app/terminal_line.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/memory_port.h"

namespace talvern {
namespace {

using testing::MemoryPort;

TEST(TerminalLineTest, OpensWithFlowMarksInInterfaceOrder) {
  TerminalPortSettings asked;
  TerminalLine line(
      [&](const TerminalPortSettings& s) -> CommPort* {
        asked = s;
        return new MemoryPort(s.InSize, s.OutSize, s.PortOptions);
      },
      [](CommPort* p) { delete p; });
  TerminalPortSettings s;
  s.HardwareFlowOption = 10;
  ASSERT_TRUE(line.OpenTerminalPort(s));
  EXPECT_EQ(asked.InSize, 4096);
  EXPECT_EQ(asked.OutSize, 2048);
  // The marks are four fifths and one fifth of the 4096-byte input buffer, fractions dropped:
  // 3276.8 gives 3276 and 819.2 gives 819.
  EXPECT_EQ(line.Port().Record->FullMark, 3276);
  EXPECT_EQ(line.Port().Record->ResumeMark, 819);
  EXPECT_EQ(line.Port().Record->RxFlowMask, 0x02);  // RTS
  EXPECT_EQ(line.HardwareFlowOption, 10);

  line.SetHardwareFlow(0);
  EXPECT_EQ(line.HardwareFlowOption, 0);
  EXPECT_EQ(line.Port().HardwareFlowStatus(), flow_status::kOff);
  line.SetHardwareFlow(10);
  EXPECT_EQ(line.Port().HardwareFlowStatus(), flow_status::kFlowing);

  // Changes the port directly, so the values below show that CurrentSettings asks the port and
  // does not repeat what was opened.
  line.Port().ConfigureLine(9600, 2, 7, 2);
  const TerminalPortSettings now = line.CurrentSettings();
  EXPECT_EQ(now.Baud, 9600);
  EXPECT_EQ(now.Parity, 2);
  EXPECT_EQ(now.DataBits, 7);
  EXPECT_EQ(now.StopBits, 2);
  EXPECT_EQ(now.HardwareFlowOption, 10);
  EXPECT_EQ(now.PortOptions, 0x0077);
  EXPECT_EQ(now.SoftwareFlowOption, 0);
}

TEST(TerminalLineTest, AFailedOpenLeavesItClosed) {
  int closes = 0;
  TerminalLine line([](const TerminalPortSettings&) -> CommPort* { return nullptr; },
                    [&](CommPort* p) {
                      ++closes;
                      delete p;
                    });
  EXPECT_FALSE(line.OpenTerminalPort({}));
  EXPECT_FALSE(line.IsOpen());
  // No port was obtained, so there is nothing to give back and the close callback must not run.
  line.CloseTerminalPort();
  EXPECT_EQ(closes, 0);
}

}  // namespace
}  // namespace talvern
