/*
 * Checks where the COM ports sit, when their lines are opened, and how bytes pass through an
 * attached one. The fixture installs a fake opener that knows only "loopback" and counts its
 * calls, which shows whether a port access opened a line or reused an earlier result. Port numbers
 * are zero-based, so port 0 is COM1.
 */
#include "platform/pc/pc_serial_ports.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/pc/cpu.h"
#include "platform/pc/io_bus.h"
#include "platform/lines/loopback_line.h"
#include "platform/pc/pic8259.h"

namespace talvern::platform {
namespace {

int opens = 0;
std::unique_ptr<HostLine> FakeOpener(std::string_view name, std::string& error) {
  ++opens;
  if (name == "loopback") return MakeLoopbackLine();
  error = "cannot open " + std::string(name);
  return nullptr;
}

class ComPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostLineOpener(FakeOpener);
    ResetComPorts();
    opens = 0;
  }
  void TearDown() override {
    ResetComPorts();
    SetHostLineOpener(nullptr);
  }
};

TEST_F(ComPortsTest, PortsSitWhereAPs2DriverLooks) {
  const ComPortAddress expected[] = {{0x3F8, 4}, {0x2F8, 3}, {0x3220, 4}, {0x3228, 3},
                                     {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3}};
  for (int port = 0; port < kComPortCount; ++port) {
    EXPECT_EQ(ComPortPlacement(port).base, expected[port].base);
    EXPECT_EQ(ComPortPlacement(port).irq, expected[port].irq);
  }
}

TEST_F(ComPortsTest, LineOpensOnFirstAccessAndAFailedOneLeavesNoUart) {
  SetComLine(0, "loopback");
  SetComLine(1, "/dev/nothing");
  // Naming a line does not open it; the first port access does.
  EXPECT_EQ(ComUart(0), nullptr);
  EXPECT_EQ(opens, 0);
  // The driver's presence test: IER/IIR/MCR reserved bits read 0.
  EXPECT_EQ(In(0x3F8 + 1) & 0xF0, 0);
  ASSERT_NE(ComUart(0), nullptr);
  EXPECT_EQ(ComHostLine(0)->Describe(), "loopback");
  EXPECT_EQ(ComLineError(0), "");
  // COM2 has no line: the bus floats.
  EXPECT_EQ(In(0x2F8 + 1), 0xFF);
  EXPECT_EQ(In(0x2F8 + 4), 0xFF);
  EXPECT_EQ(ComUart(1), nullptr);
  EXPECT_EQ(ComLineError(1), "cannot open /dev/nothing");
  // One open for each port: the second access to COM2 reused the recorded failure.
  EXPECT_EQ(opens, 2);
  In(0x2F8 + 1);
  EXPECT_EQ(opens, 2);  // not retried until the line is named again
  // Naming the line again discards the failure, so the next open calls the opener once more.
  SetComLine(1, "loopback");
  EXPECT_TRUE(OpenComLine(1));
  EXPECT_EQ(ComLineError(1), "");
  // A first touch from inside a disabled section opens the line there.
  SetComLine(2, "loopback");
  {
    InterruptGuard guard;
    EXPECT_EQ(In(0x3220 + 4) & 0xE0, 0);
  }
  EXPECT_NE(ComUart(2), nullptr);
}

TEST_F(ComPortsTest, AttachedLineCarriesBytesBothWays) {
  AttachComLine(4, std::make_unique<LoopbackLine>(), UartModelKind::k16450);
  const uint16_t base = ComPortPlacement(4).base;
  Out(base + 4, 0x03);  // DTR, RTS
  Out(base, 'Q');
  // Bit 0 of the line status at offset 5 says that a received byte is waiting; here it is the Q
  // that the loopback returned.
  EXPECT_EQ(In(base + 5) & 0x01, 0x01);
  EXPECT_EQ(In(base), 'Q');
  // Offset 7 is the scratch register, which holds whatever was written; the 16450 model has it
  // too.
  Out(base + 7, 0xF0);
  EXPECT_EQ(In(base + 7), 0xF0);
  EXPECT_EQ(ComUart(4)->kind(), UartModelKind::k16450);
}

TEST_F(ComPortsTest, LineNamesDefaultFromTheEnvironmentElseTheModem) {
  setenv("TALVERN_COM3", "loopback", 1);
  // The reset reads the environment, so it must come after setenv. Port 2 is COM3 and takes the
  // variable; port 3 has none and falls back to "modem".
  ResetComPorts();
  EXPECT_EQ(ComLineName(2), "loopback");
  EXPECT_EQ(ComLineName(3), "modem");
  // Removed before TearDown resets the ports, so the setting does not leak into later tests.
  unsetenv("TALVERN_COM3");
}

}  // namespace
}  // namespace talvern::platform
