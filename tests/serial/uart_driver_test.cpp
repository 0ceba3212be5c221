/*
 * Runs the UART driver against modelled PC hardware and checks what it leaves behind in registers,
 * interrupt masks and vectors, port records and LastStatus. A typical test places a UART model at
 * an I/O address, opens a port on it, and then acts as the far end through the ScriptedLine that
 * Place returns. Bytes and signal changes put on that line reach the port record when Deliver lets
 * the pending interrupts run, so the order is line event, Deliver, check. LastStatus,
 * OpenPortTable, Com34AddressMode and the interrupt controllers are shared by all ports. Tests of
 * opening and closing therefore record the state first and compare it afterwards.
 */
#include "serial/uart_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/pc/bios.h"
#include "platform/pc/cpu.h"
#include "platform/support/exit_chain.h"

#include "platform/pc/interrupt_vectors.h"
#include "serial/port_registry.h"
#include "testing/memory_port.h"
#include "uart_fixture.h"

namespace talvern {
namespace {

using platform::UartModelKind;
using testing::Reg;
using platform::ScriptedLine;
namespace ls = platform::line_signal;
namespace le = platform::line_error;

// Registers are addressed as offsets from this base: 0 data or divisor low, 1 interrupt enable or
// divisor high, 2 interrupt identification, 3 line control, 4 modem control.
constexpr uint16_t kCom1 = 0x3F8;

class UartDriverTest : public testing::UartFixture {
 protected:
  // COM1 at 8N1 9600 with default options.
  PortRecord* OpenCom1(uint16_t in_size = 256, uint16_t out_size = 256) {
    PortRecord* r = nullptr;
    uart::UartOpen(r, 0, 9600, parity::kNone, 8, 1, in_size, out_size, DefaultPortOptions);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // opening the test goes on with whatever r holds, so a test that relies on the record may
    // check it itself.
    EXPECT_EQ(LastStatus, 0);
    return r;
  }

  // A byte in, through the interrupt service.
  void Receive(ScriptedLine& line, std::string_view bytes, uint8_t errors = 0) {
    // Receive only places the bytes on the line; Deliver then runs the interrupt service that
    // moves them into the input ring. A test that checks InCount between the two would find the
    // old count.
    line.Receive(bytes, errors);
    Deliver();
  }
};

TEST_F(UartDriverTest, BufferSizesOutsideTenTo65521AreRefused) {
  Place(kCom1, 4);
  // Both limits are tested from each side and for each buffer separately: 9 and 65522 are refused,
  // 10 and 65521 accepted. The valid partner value in each refused pair shows that one bad size is
  // enough.
  struct Case {
    uint16_t in, out;
    ErrorCode expected;
  } cases[] = {{9, 10, 8901}, {10, 9, 8901}, {10, 10, 0}, {65521, 65521, 0}, {65522, 10, 8901}, {10, 65522, 8901}};
  for (const Case& c : cases) {
    PortRecord* r = nullptr;
    uart::UartOpenKeepLine(r, 0, c.in, c.out);
    EXPECT_EQ(LastStatus, c.expected) << c.in << "/" << c.out;
    EXPECT_EQ(r != nullptr, c.expected == 0);
    // Also runs after a refused opening, so closing a null record has to be harmless and leave it
    // null.
    uart::UartClose(r);
    EXPECT_EQ(r, nullptr);
  }
}

TEST_F(UartDriverTest, PortNumberAboveSevenIsRefusedBeforeAnything) {
  PortRecord* r = nullptr;
  // Port numbers run from 0 to 7. No UART is placed here, so if the hardware were probed before
  // the number was checked, the result would be 8906, as for an empty address, and not 8900.
  uart::UartOpen(r, 8, 9600, 0, 8, 1, 100, 100, DefaultPortOptions);
  EXPECT_EQ(LastStatus, 8900);
  EXPECT_EQ(r, nullptr);
  uart::UartSetAddress(8, 0x100, 0, 0);
  EXPECT_EQ(LastStatus, 8900);
}

TEST_F(UartDriverTest, UartKindPerModelAndAnEmptyAddress) {
  struct Case {
    UartModelKind model;
    uint8_t kind;
    std::string_view name;
  } cases[] = {{UartModelKind::k8250B, 1, "8250B"},
               {UartModelKind::k16450, 2, "8250A/16450"},
               {UartModelKind::k16550, 3, "16550"},
               {UartModelKind::k16550A, 4, "16550A"}};
  // Each model gets its own address, 0x10 above the last: 0x3F8, 0x408, 0x418, 0x428. That keeps a
  // probe from meeting the model of an earlier case.
  uint16_t base = 0x3F8;
  for (const Case& c : cases) {
    Place(base, 4, c.model);
    EXPECT_EQ(uart::UartKind(base, true), c.kind) << c.name;
    EXPECT_EQ(uart::UartKindName(c.kind), c.name);
    // The probe leaves the FIFO as it found it.
    EXPECT_EQ(Reg(base, platform::uart_reg::kInterruptId) & 0xC0, 0);
    base = static_cast<uint16_t>(base + 0x10);
  }
  EXPECT_EQ(uart::UartKind(0x2F8, true), uart::kNoUart);
  PortRecord* r = nullptr;
  uart::UartOpen(r, 1, 9600, 0, 8, 1, 100, 100, DefaultPortOptions);
  EXPECT_EQ(LastStatus, 8906);
  EXPECT_EQ(r, nullptr);
  // An opening that fails at the probe must also give back any table entry it took, or failed
  // attempts would use up the slots.
  for (PortRecord* entry : OpenPortTable) EXPECT_EQ(entry, nullptr);
}

TEST_F(UartDriverTest, AFifthPortFindsNoSlotAndTouchesNothing) {
  const uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220};
  const uint8_t irqs[] = {4, 3, 5, 7, 10};
  const uint8_t vectors[] = {0x0C, 0x0B, 0x0D, 0x0F, 0x72};
  for (int i = 0; i < 5; ++i) {
    Place(bases[i], irqs[i]);
    uart::UartSetAddress(static_cast<uint8_t>(i), bases[i], irqs[i], vectors[i]);
  }
  // Mode 3 uses the addresses given to UartSetAddress as they are. In other modes the opening may
  // replace the one set for port 2, as the Com34AddressModes test shows.
  uart::Com34AddressMode = 3;
  PortRecord* records[4] = {};
  for (int i = 0; i < 4; ++i) {
    uart::UartOpen(records[i], static_cast<uint8_t>(i), 9600, 0, 8, 1, 64, 64, DefaultPortOptions);
    ASSERT_EQ(LastStatus, 0) << i;
    // Slots count from 1 and are handed out lowest first here, so port number i ends up in slot i
    // + 1.
    EXPECT_EQ(records[i]->PortSlot, i + 1);
    EXPECT_EQ(records[i]->InterruptSlot, i + 1);
  }
  // The state of the fifth port's vector, both interrupt masks and its UART is taken after the
  // four openings, since those change the master mask themselves. Any difference found later comes
  // from the refused opening alone.
  const platform::FarAddress vector_before = platform::GetInterruptVector(0x72);
  const uint8_t master = platform::In(0x21), slave = platform::In(0xA1);
  const uint8_t ier = Reg(0x4220, 1), mcr = Reg(0x4220, 4), lcr = Reg(0x4220, 3);
  PortRecord* fifth = nullptr;
  uart::UartOpen(fifth, 4, 9600, 0, 8, 1, 64, 64, DefaultPortOptions);
  EXPECT_EQ(LastStatus, 2900);
  EXPECT_EQ(fifth, nullptr);
  EXPECT_EQ(platform::GetInterruptVector(0x72), vector_before);
  EXPECT_EQ(platform::In(0x21), master);
  EXPECT_EQ(platform::In(0xA1), slave);
  EXPECT_EQ(Reg(0x4220, 1), ier);
  EXPECT_EQ(Reg(0x4220, 4), mcr);
  EXPECT_EQ(Reg(0x4220, 3), lcr);

  // Closing one frees its slot for the next opening.
  uart::UartClose(records[1]);
  uart::UartOpen(fifth, 4, 9600, 0, 8, 1, 64, 64, DefaultPortOptions);
  ASSERT_EQ(LastStatus, 0);
  // records[1] held slot 2, so the new port gets that slot although its port number is 4.
  EXPECT_EQ(fifth->PortSlot, 2);
}

TEST_F(UartDriverTest, BadLineSettingsUndoTheOpening) {
  Place(kCom1, 4);
  // Each case breaks one setting and keeps the others valid. 12,000,001 is one above the highest
  // rate that the rate test below accepts. A bad rate gives 18903 and bad framing 18904.
  struct Case {
    int32_t baud;
    uint8_t parity, data_bits, stop_bits;
    ErrorCode expected;
  } cases[] = {{12'000'001, 0, 8, 1, 18903}, {109, 0, 8, 1, 18903}, {9600, 5, 8, 1, 18904},
               {9600, 0, 4, 1, 18904},   {9600, 0, 9, 1, 18904}, {9600, 0, 8, 3, 18904}};
  const platform::FarAddress vector_before = platform::GetInterruptVector(0x0C);
  const uint8_t mask_before = platform::In(0x21);
  const uint8_t mcr_before = Reg(kCom1, 4), ier_before = Reg(kCom1, 1);
  for (const Case& c : cases) {
    PortRecord* r = nullptr;
    uart::UartOpen(r, 0, c.baud, c.parity, c.data_bits, c.stop_bits, 64, 64, DefaultPortOptions);
    EXPECT_EQ(LastStatus, c.expected) << c.baud;
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(platform::GetInterruptVector(0x0C), vector_before);
    EXPECT_EQ(platform::In(0x21), mask_before);
    EXPECT_EQ(Reg(kCom1, 4), mcr_before);
    EXPECT_EQ(Reg(kCom1, 1), ier_before);
    EXPECT_EQ(OpenPortTable[0], nullptr);
  }
  // A good opening after six refused ones must still get slot 1, which shows that none of them
  // kept a slot.
  PortRecord* r = OpenCom1();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->PortSlot, 1);
}

TEST_F(UartDriverTest, QueryLineDecodesTheHardware) {
  Place(kCom1, 4);
  // The divisor gives the rate as 115200 / divisor, so 12 is 9600, and 0 is reported as 115200. In
  // line control, bits 0-1 are the data bits less 5, bit 2 the second stop bit, and bits 3-5 the
  // parity. So 0x1B is 3 + 0x18: 8 data bits, one stop bit, even parity. 0x15 has the even bit
  // without the enable bit and therefore means no parity.
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    int32_t baud;
    uint8_t parity, data_bits, stop_bits;
  } cases[] = {{0, 0x03, 115200, parity::kNone, 8, 1},  {12, 0x1B, 9600, parity::kEven, 8, 1},
               {384, 0x0A, 300, parity::kOdd, 7, 1},     {1, 0x2F, 115200, parity::kMark, 8, 2},
               {6, 0x38, 19200, parity::kSpace, 5, 1},   {48, 0x15, 2400, parity::kNone, 6, 2}};
  for (const Case& c : cases) {
    // Bit 7 of line control, DLAB, turns offsets 0 and 1 into the two halves of the divisor. It
    // must be set before they are written. The last write sets the framing and clears DLAB again,
    // so that offset 0 is the data register once more.
    platform::Out(kCom1 + 3, 0x80);
    platform::Out(kCom1 + 0, static_cast<uint8_t>(c.divisor & 0xFF));
    platform::Out(kCom1 + 1, static_cast<uint8_t>(c.divisor >> 8));
    platform::Out(kCom1 + 3, c.lcr);
    PortRecord* r = nullptr;
    uart::UartOpenKeepLine(r, 0, 64, 64);
    ASSERT_EQ(LastStatus, 0);
    int32_t baud;
    uint8_t p, d, s;
    uart::QueryLine(r, baud, p, d, s, false);  // recorded at opening
    EXPECT_EQ(baud, c.baud) << c.divisor;
    EXPECT_EQ(p, c.parity) << int{c.lcr};
    EXPECT_EQ(d, c.data_bits);
    EXPECT_EQ(s, c.stop_bits);
    EXPECT_EQ(r->LineControl, c.lcr);
    r->Options = 0;  // leave the line as it is for the next case
    uart::UartClose(r);
  }
}

TEST_F(UartDriverTest, OpeningKeepingTheLineLeavesDtrAndRtsAsFound) {
  ScriptedLine& line = Place(kCom1, 4);
  platform::Out(kCom1 + 4, modem_control::kDtr | modem_control::kRts);  // a modem kept online
  PortRecord* r = nullptr;
  uart::UartOpenKeepLine(r, 0, 64, 64);
  ASSERT_EQ(LastStatus, 0);
  // Opening adds OUT2, which on a PC gates the UART's interrupt onto the bus, and must not disturb
  // DTR or RTS. Dropping DTR would make many modems hang up.
  EXPECT_EQ(Reg(kCom1, 4), modem_control::kOut2 | modem_control::kDtr | modem_control::kRts);
  EXPECT_EQ(r->ModemControl, Reg(kCom1, 4));
  EXPECT_TRUE(line.dtr());
  EXPECT_TRUE(line.rts());
  // Disarming takes OUT2 away again and leaves the two lines up. The record's copy must follow the
  // register, since later changes may be built on that copy.
  uart::DisarmPort(r, false);
  EXPECT_EQ(Reg(kCom1, 4), modem_control::kDtr | modem_control::kRts);
  EXPECT_EQ(r->ModemControl, Reg(kCom1, 4));
}

TEST_F(UartDriverTest, ConfigureLineProgramsDivisorAndFraming) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  uart::ConfigureLine(r, 2400, parity::kEven, 7, 2);
  EXPECT_EQ(LastStatus, 0);
  // 0x1E is 2 for 7 data bits, 4 for the second stop bit and 0x18 for even parity.
  EXPECT_EQ(Reg(kCom1, 3), 0x1E);
  EXPECT_EQ(line.settings().baud, 2400);
  EXPECT_EQ(line.settings().parity, parity::kEven);
  // Baud 0 changes only the framing; a bad rate changes nothing.
  uart::ConfigureLine(r, 0, parity::kNone, 8, 1);
  EXPECT_EQ(line.settings().baud, 2400);
  EXPECT_EQ(Reg(kCom1, 3), 0x03);
  // The framing in this call is valid on its own, so line control staying at 0x03 shows that the
  // rate is checked before anything is written.
  uart::ConfigureLine(r, 12'000'001, parity::kOdd, 5, 1);
  EXPECT_EQ(LastStatus, 18903);
  EXPECT_EQ(Reg(kCom1, 3), 0x03);
  EXPECT_EQ(r->Baud, 2400);
}

// Today's rates reach the line exactly: a divisor of 115200 where one gives
// the rate, the rate latch for the rest; both read back from the UART and
// survive a snapshot (the DOS shell's disarm and rearm).
TEST_F(UartDriverTest, RatesTheDivisorCannotGiveReachTheLineThroughTheRateLatch) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  // 300 divides 115200 exactly, so the divisor is 384. 31250 does not (115200 / 31250 = 3.6864)
  // and 230400 lies above 115200. Both go through the rate latch, and the divisor register then
  // holds 1.
  struct Case {
    int32_t baud;
    uint16_t divisor;
  } cases[] = {{115200, 1},  {57600, 2},  {300, 384},   {230400, 1},   {460800, 1},
               {921600, 1},  {250000, 1}, {31250, 1},   {3'000'000, 1}, {12'000'000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    uart::ConfigureLine(r, c.baud, parity::kNone, 8, 1);
    ASSERT_EQ(LastStatus, 0);
    EXPECT_EQ(line.settings().baud, c.baud);
    EXPECT_EQ(Reg(kCom1, 3), 0x03) << "DLAB and the latch key are gone";
    // 0x83 is 8N1 with DLAB set, which makes the divisor readable without changing the framing;
    // 0x03 then brings the data register back.
    platform::Out(kCom1 + 3, 0x83);
    EXPECT_EQ(platform::In(kCom1 + 0) | platform::In(kCom1 + 1) << 8, c.divisor);
    platform::Out(kCom1 + 3, 0x03);
    int32_t baud = 0;
    uint8_t p, d, s;
    // With the recorded rate wiped, and true passed to QueryLine, the right answer can only come
    // from the UART itself.
    r->Baud = 0;
    uart::QueryLine(r, baud, p, d, s, true);
    EXPECT_EQ(baud, c.baud);
  }
  // At this rate the divisor reads 1, the same as for 115200. A snapshot that kept only the
  // divisor would come back at the wrong speed, so it has to carry the latch as well.
  uart::ConfigureLine(r, 921600, parity::kNone, 8, 1);
  UartSnapshot snapshot;
  uart::SaveUart(r, snapshot);
  uart::ConfigureLine(r, 9600, parity::kNone, 8, 1);
  EXPECT_EQ(line.settings().baud, 9600) << "a divisor clears the latch";
  uart::RestoreUart(r, snapshot);
  EXPECT_EQ(line.settings().baud, 921600);
}

TEST_F(UartDriverTest, Com34AddressModes) {
  Place(0x3E8, 4);
  Place(0x3220, 4);
  // Mode 0 replaces a preset 0x3E8 by 0x3220, mode 1 does the reverse, and mode 3 keeps the
  // preset. UARTs stand at both addresses, so the probe succeeds whichever is picked. Mode 2 is
  // covered by the Ps2CheckFollowsTheBios test.
  struct Case {
    uint8_t mode;
    uint16_t preset, expected;
  } cases[] = {{0, 0x3E8, 0x3220}, {1, 0x3220, 0x3E8}, {3, 0x3220, 0x3220}};
  for (const Case& c : cases) {
    uart::Com34AddressMode = c.mode;
    uart::UartSetAddress(2, c.preset, 0, 0);
    PortRecord* r = nullptr;
    uart::UartOpenKeepLine(r, 2, 64, 64);
    ASSERT_EQ(LastStatus, 0) << int{c.mode};
    EXPECT_EQ(r->Base, c.expected);
    // The address chosen at opening is also written back to the table, over the preset.
    EXPECT_EQ(uart::PortBaseTable[2], c.expected);
    uart::UartClose(r);
  }
}

TEST_F(UartDriverTest, ReceivedBytesReachTheBufferInOrder) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  Receive(line, "hello");
  EXPECT_TRUE(uart::HasInput(r));
  uint8_t c;
  // Positions count from 1, so 5 is the last byte of "hello". Position 6 lies past the input and
  // gives 2922, while 0 is an invalid argument and gives 18904. Peeking removes nothing: the loop
  // below still reads all five bytes.
  uart::PeekAhead(r, c, 5);
  EXPECT_EQ(c, 'o');
  uart::PeekAhead(r, c, 6);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(LastStatus, 2922);
  uart::PeekAhead(r, c, 0);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(LastStatus, 18904);
  std::string got;
  while (uart::HasInput(r)) {
    uart::ReadChar(r, c);
    EXPECT_EQ(LastStatus, 0);
    got.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(got, "hello");
  uart::ReadChar(r, c);
  // 0xFF is also a valid data byte, so LastStatus is what tells an empty buffer from received
  // data.
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(LastStatus, 2922);
}

TEST_F(UartDriverTest, WrittenBytesGoOutThroughTheTransmitInterrupt) {
  ScriptedLine& line = Place(kCom1, 4);
  // The output buffer has exactly the 16 places the text needs, so every byte fits even before any
  // has gone out.
  PortRecord* r = OpenCom1(64, 16);
  for (char c : std::string("0123456789abcdef")) uart::WriteChar(r, static_cast<uint8_t>(c));
  Deliver();
  EXPECT_EQ(line.TakeSent(), "0123456789abcdef");
  EXPECT_EQ(r->OutCount, 0);
  EXPECT_TRUE(r->TransmitterIdle);
  // An empty kick sends nothing stale.
  uart::KickTransmitter(r);
  Deliver();
  EXPECT_EQ(line.TakeSent(), "");
  EXPECT_EQ(r->OutCount, 0);
}

TEST_F(UartDriverTest, FullOutputBufferDropsTheByte) {
  ScriptedLine& line = Place(kCom1, 4);
  line.SetSignals(0);  // CTS low holds everything
  PortRecord* r = OpenCom1(64, 10);
  // TxWatchMask picks the modem status bits that can hold output and TxGoLevels the level each
  // must have. CTS is low here and its go level is high, so nothing leaves the ring.
  r->TxWatchMask = modem_status::kCts;
  r->TxGoLevels = modem_status::kCts;
  for (int i = 0; i < 10; ++i) uart::WriteChar(r, 'x');
  EXPECT_FALSE(uart::CanWrite(r));
  // The ten bytes above fill the buffer exactly. The eleventh is refused with 12921, and the count
  // stays at 10 because nothing already queued is overwritten.
  uart::WriteChar(r, 'y');
  EXPECT_EQ(LastStatus, 12921);
  EXPECT_EQ(r->OutCount, 10);
}

struct RxFlowCase {
  uint8_t options;
  uint8_t line_bit;  // modem control bit used
  // When true, the low level means flowing and the high level means stop.
  bool inverted;
};

class RxFlowTest : public UartDriverTest, public ::testing::WithParamInterface<RxFlowCase> {};

TEST_P(RxFlowTest, StopsAtFullMarkAndResumesBelowResumeMark) {
  const RxFlowCase& c = GetParam();
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1(256, 64);
  // The flowing level first (lines are not driven by enabling).
  const uint8_t flowing = c.inverted ? 0 : c.line_bit;
  // The model's far end stops while RTS is low, so inverted RTS starts at
  // its (high) stop level; inverted DTR starts at its low flowing level.
  const bool starts_flowing = !(c.inverted && c.line_bit == modem_control::kRts);
  // The first level is DTR, the second RTS. DTR starts low only in the inverted DTR case; RTS
  // starts high in all four.
  uart::SetControlLines(r, !(c.inverted && c.line_bit == modem_control::kDtr), true);
  r->FullMark = 80;
  r->ResumeMark = 20;
  r->RxFlowLevels = flowing;
  r->RxFlowMask = c.line_bit;

  Receive(line, std::string(80, 'a'));
  ASSERT_EQ(r->InCount, 80);
  if (starts_flowing) {
    EXPECT_EQ(Reg(kCom1, 4) & c.line_bit, flowing);
  }
  EXPECT_FALSE(r->RxStopped);
  Receive(line, "b");  // the 81st finds InCount at the full mark
  ASSERT_EQ(r->InCount, 81);
  // Flipping the flowing level gives the stop level in both polarities: low for a plain line, high
  // for an inverted one.
  EXPECT_EQ(Reg(kCom1, 4) & c.line_bit, flowing ^ c.line_bit);
  EXPECT_TRUE(r->RxStopped);

  uint8_t ch;
  // 81 less 61 leaves 20, which equals the resume mark and is not yet below it, so the sender
  // stays stopped. The gap between the marks keeps the line from toggling with each byte.
  for (int i = 0; i < 61; ++i) uart::ReadChar(r, ch);
  EXPECT_EQ(r->InCount, 20);
  EXPECT_EQ(Reg(kCom1, 4) & c.line_bit, flowing ^ c.line_bit);
  uart::ReadChar(r, ch);  // 19 left: below the resume mark
  EXPECT_EQ(Reg(kCom1, 4) & c.line_bit, flowing);
  EXPECT_EQ(r->ModemControl & c.line_bit, flowing);
  EXPECT_FALSE(r->RxStopped);
}

INSTANTIATE_TEST_SUITE_P(Lines, RxFlowTest,
                         ::testing::Values(RxFlowCase{hw_flow::kRxFlowByRts, modem_control::kRts, false},
                                           RxFlowCase{hw_flow::kRxFlowByRts | hw_flow::kRtsInverted,
                                                      modem_control::kRts, true},
                                           RxFlowCase{hw_flow::kRxFlowByDtr, modem_control::kDtr, false},
                                           RxFlowCase{hw_flow::kRxFlowByDtr | hw_flow::kDtrInverted,
                                                      modem_control::kDtr, true}));

TEST_F(UartDriverTest, CtsHoldsOutputUntilItRises) {
  for (bool inverted : {false, true}) {
    ScriptedLine& line = Place(kCom1, 4);
    // The ls constants describe what the far end drives, the modem_status ones the bits the driver
    // sees in its register.
    line.SetSignals(inverted ? ls::kCts | ls::kDsr : ls::kDsr);  // CTS away from its go level
    PortRecord* r = OpenCom1();
    r->TxWatchMask = modem_status::kCts;
    r->TxGoLevels = inverted ? 0 : modem_status::kCts;
    for (char c : std::string("held")) uart::WriteChar(r, static_cast<uint8_t>(c));
    Deliver();
    EXPECT_EQ(line.TakeSent(), "");
    EXPECT_EQ(r->OutCount, 4);
    EXPECT_TRUE(r->TxHeld);
    // The CTS change raises an interrupt of its own. Its service has to restart the output, since
    // no further WriteChar comes to do it.
    line.SetSignals(inverted ? ls::kDsr : ls::kCts | ls::kDsr);
    Deliver();
    EXPECT_EQ(line.TakeSent(), "held") << inverted;
    EXPECT_FALSE(r->TxHeld);
    EXPECT_EQ(r->ModemStatus & modem_status::kDeltaCts, modem_status::kDeltaCts);
    uart::UartClose(r);
  }
}

TEST_F(UartDriverTest, OverflowIsReportedOnceWithTheOldestByte) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1(10, 10);
  Receive(line, "0123456789ABCDE");
  // Ten of the 15 bytes fit. The five newest, A to E, are dropped and counted, and what was
  // already in the ring stays.
  EXPECT_EQ(r->InCount, 10);
  EXPECT_EQ(r->InOverflows, 5);
  uint8_t c;
  uart::ReadChar(r, c);
  EXPECT_EQ(c, '0');
  EXPECT_EQ(LastStatus, 12921);
  // The first read reported the loss and cleared it, so this one succeeds with the next byte.
  uart::ReadChar(r, c);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(LastStatus, 0);
}

TEST_F(UartDriverTest, OverflowCountSaturatesInsteadOfWrapping) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1(10, 10);
  // Ten bytes fill the ring and 65536 are lost. In sixteen bits that count would wrap to exactly 0
  // and hide the loss, so it must stop at 65535.
  Receive(line, std::string(10 + 65536, 'z'));
  EXPECT_EQ(r->InOverflows, 65535);
  uint8_t c;
  uart::ReadChar(r, c);
  EXPECT_EQ(LastStatus, 12921);
}

TEST_F(UartDriverTest, LineErrorsAreReportedInPriorityOrder) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  // Overrun comes before parity, and parity before framing. A byte with several errors reports
  // only the first of these.
  struct Case {
    uint8_t errors;
    ErrorCode expected;
  } cases[] = {{le::kOverrun | le::kParity | le::kFraming, 12901},
               {le::kParity | le::kFraming, 12902},
               {le::kFraming, 12903},
               {le::kParity, 12902}};
  for (const Case& c : cases) {
    Receive(line, "e", c.errors);
    Receive(line, "k");
    r->InOverflows = 3;  // an overflow waits behind the line error
    uint8_t ch;
    uart::ReadChar(r, ch);
    EXPECT_EQ(ch, 'e');
    EXPECT_EQ(LastStatus, c.expected) << int{c.errors};
    // Each read reports one condition. The overflow set above waited behind the line error and
    // comes out with the next byte, although that byte is good.
    uart::ReadChar(r, ch);
    EXPECT_EQ(ch, 'k');
    EXPECT_EQ(LastStatus, 12921);
  }
}

// Held in a global because the handler is a plain function and gets no pointer to the test's own
// data.
struct ErrorDuringReport {
  ScriptedLine* line = nullptr;
  int calls = 0;
};
ErrorDuringReport error_during_report;

// Called in the middle of an error report, it puts a second bad byte on the line and runs the
// interrupt service at once, nested inside the ReadChar that is reporting. The call count limits
// this to the first report; otherwise the report of the injected error would inject another.
void InjectOverrunWhileReporting(CommPort&, ErrorCode&) {
  if (error_during_report.calls++ == 0) {
    error_during_report.line->Receive("o", le::kOverrun);
    platform::DeliverPendingInterrupts();
  }
}

TEST_F(UartDriverTest, AnErrorArrivingWhileOneIsReportedIsKept) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  error_during_report = {&line, 0};
  testing::MemoryPort owner;
  r->Handler = InjectOverrunWhileReporting;
  r->ErrorOwner = &owner;
  Receive(line, "f", le::kFraming);
  uint8_t c;
  uart::ReadChar(r, c);
  EXPECT_EQ(LastStatus, 12903);
  // If ReadChar cleared the pending errors after the handler returned, the overrun recorded
  // meanwhile would be lost and this read would report success.
  uart::ReadChar(r, c);
  EXPECT_EQ(c, 'o');
  EXPECT_EQ(LastStatus, 12901);
}

TEST_F(UartDriverTest, BreakBothWays) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  // A break arrives as a zero byte with a framing error, because the line stays low where the stop
  // bit should be. The read below therefore returns 0 with the framing code 12903, while
  // BreakReceived records the break itself.
  Receive(line, std::string(1, '\0'), le::kBreak | le::kFraming);
  EXPECT_TRUE(r->BreakReceived);
  EXPECT_TRUE(r->LineStatus & line_status::kBreak);
  // Starts at 1 so that the zero checked below must come from the read.
  uint8_t c = 1;
  uart::ReadChar(r, c);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(LastStatus, 12903);

  uart::SendBreakSignal(r);
  EXPECT_EQ(line.break_calls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(line.TakeSent(), std::string(1, '\0'));
  EXPECT_EQ(Reg(kCom1, 3) & platform::uart_lcr::kBreak, 0);
}

TEST_F(UartDriverTest, HeldBreakLastsUntilReleasedAndQueuedBytesGoFirst) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  uart::WriteChar(r, 'x');
  // No Deliver stands between the write and this call, so 'x' has to be out by the time HoldBreak
  // returns. A break raised earlier would garble the byte on its way out.
  uart::HoldBreak(r, true);
  EXPECT_EQ(line.break_calls(), (std::vector<bool>{true}));
  EXPECT_NE(Reg(kCom1, 3) & platform::uart_lcr::kBreak, 0);
  EXPECT_EQ(line.TakeSent(), "x");
  uart::HoldBreak(r, false);
  EXPECT_EQ(line.break_calls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Reg(kCom1, 3), 0x03);  // 8N1 as before
}

TEST_F(UartDriverTest, ReturnedInputIsReadFirstAcrossTheRingsEnd) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1(16);
  // Move the ring's tail near its end, so the returned bytes wrap.
  Receive(line, std::string(15, '.'));
  uint8_t c = 0;
  for (int i = 0; i < 15; ++i) uart::ReadChar(r, c);
  Receive(line, "de");
  const uint8_t back[] = {'a', 'b', 'c'};
  // Returned bytes go in front of the unread "de" and keep their own order, so the reader sees a,
  // b, c first.
  ASSERT_TRUE(uart::ReturnInput(r, back, 3));
  EXPECT_EQ(r->InCount, 5);
  std::string got;
  while (r->InCount > 0) {
    uart::ReadChar(r, c);
    got += char(c);
  }
  EXPECT_EQ(got, "abcde");
  // More than the free room: nothing goes back.
  Receive(line, std::string(14, '.'));
  // 14 bytes waiting and 3 returned would make 17 in a ring of 16. The call refuses them all and
  // does not put back a part.
  EXPECT_FALSE(uart::ReturnInput(r, back, 3));
  EXPECT_EQ(r->InCount, 14);
}

TEST_F(UartDriverTest, ArmPortUnmasksOnlyItsIrq) {
  // A clear mask bit lets an IRQ through. IRQ 4 clears master bit 4, giving 0xEF. IRQ 10 is bit 2
  // of the slave, giving 0xFB there, and also needs the cascade, bit 2 of the master, which gives
  // 0xFB again.
  struct Case {
    uint8_t irq, vector;
    uint8_t master, slave;
  } cases[] = {{10, 0x72, 0xFB, 0xFB}, {4, 0x0C, 0xEF, 0xFF}, {3, 0x0B, 0xF7, 0xFF}};
  for (const Case& c : cases) {
    platform::ResetInterruptControllers(0xFF, 0xFF);
    ScriptedLine& line = Place(kCom1, c.irq);
    uart::UartSetAddress(0, kCom1, c.irq, c.vector);
    PortRecord* r = OpenCom1();
    EXPECT_EQ(platform::In(0x21), c.master) << int{c.irq};
    EXPECT_EQ(platform::In(0xA1), c.slave) << int{c.irq};
    EXPECT_EQ((r->Options & port_option::kSlaveInterrupt) != 0, c.irq >= 8);
    // Served and acknowledged: a second byte gets through as well.
    Receive(line, "1");
    Receive(line, "2");
    EXPECT_EQ(r->InCount, 2) << int{c.irq};
    uart::DisarmPort(r, false);
    EXPECT_EQ(platform::In(0xA1), 0xFF);
    // Disarming masks the port's own IRQ. For a slave IRQ the cascade bit on the master stays
    // open.
    EXPECT_EQ(platform::In(0x21), c.irq >= 8 ? 0xFB : 0xFF);
    Receive(line, "3");
    EXPECT_EQ(r->InCount, 2);
    uart::ArmPort(r, false);
    uart::UartClose(r);
  }
}

TEST_F(UartDriverTest, ClosingRestoresVectorMaskAndUart) {
  Place(kCom1, 4);
  const platform::FarAddress vector = platform::GetInterruptVector(0x0C);
  const uint8_t master = platform::In(0x21);
  const uint8_t ier = Reg(kCom1, 1), mcr = Reg(kCom1, 4), lcr = Reg(kCom1, 3);
  PortRecord* r = nullptr;
  // Rate and framing are chosen away from the usual 9600 8N1, so a register that was not put back
  // would show.
  uart::UartOpen(r, 0, 57600, parity::kOdd, 7, 2, 64, 64, DefaultPortOptions);
  ASSERT_EQ(LastStatus, 0);
  // Opening must really have changed vector and mask, or the comparisons after the close would
  // prove nothing.
  EXPECT_NE(platform::GetInterruptVector(0x0C), vector);
  EXPECT_NE(platform::In(0x21), master);
  uart::UartClose(r);
  EXPECT_EQ(platform::GetInterruptVector(0x0C), vector);
  EXPECT_EQ(platform::In(0x21), master);
  EXPECT_EQ(Reg(kCom1, 1), ier);
  EXPECT_EQ(Reg(kCom1, 3), lcr);
  EXPECT_EQ(Reg(kCom1, 4), mcr & ~0x03);  // LowerLinesAtClose drops DTR and RTS
}

TEST_F(UartDriverTest, SnapshotRestoresOnlyThisPortsMaskBit) {
  Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  UartSnapshot snapshot;
  uart::SaveUart(r, snapshot);
  // Another device's IRQ changes meanwhile; putting the snapshot back must
  // not undo that.
  platform::Out(0x21, static_cast<uint8_t>(platform::In(0x21) & ~0x20));
  platform::Out(kCom1 + 4, 0);
  uart::RestoreUart(r, snapshot);
  EXPECT_EQ(platform::In(0x21) & 0x20, 0);
  EXPECT_EQ(platform::In(0x21) & 0x10, 0);
  EXPECT_EQ(Reg(kCom1, 4), snapshot.ModemControl);
}

// A port on the slave controller: closing it puts its own slave bit and the
// master's cascade bit back as found, the cascade only once no other open
// port uses the slave.
TEST_F(UartDriverTest, ClosingAPortOnIrq10LeavesBothMasksAsFound) {
  Place(0x4220, 10);
  Place(0x4228, 11);
  uart::UartSetAddress(4, 0x4220, 10, 0x72);
  uart::UartSetAddress(5, 0x4228, 11, 0x73);
  const PortOptions restoring = static_cast<PortOptions>(DefaultPortOptions | port_option::kRestoreUartAtClose);
  platform::Out(0x21, 0xFF);
  platform::Out(0xA1, 0xFF);
  PortRecord* a = nullptr;
  PortRecord* b = nullptr;
  uart::UartOpen(a, 4, 9600, 0, 8, 1, 64, 64, restoring);
  ASSERT_EQ(LastStatus, 0);
  // The value 0x04 means two things here: on the master it is the cascade, on the slave it is IRQ
  // 10 (10 - 8 = bit 2). IRQ 11 is slave bit 3.
  EXPECT_EQ(platform::In(0x21) & 0x04, 0);
  EXPECT_EQ(platform::In(0xA1) & 0x04, 0);
  uart::UartOpen(b, 5, 9600, 0, 8, 1, 64, 64, restoring);
  ASSERT_EQ(LastStatus, 0);
  uart::UartClose(a);
  EXPECT_EQ(platform::In(0xA1) & 0x04, 0x04);
  EXPECT_EQ(platform::In(0x21) & 0x04, 0) << "IRQ 11 still needs the cascade";
  uart::UartClose(b);
  // With the last slave port closed, the cascade is masked again and both masks are back at the
  // 0xFF set at the start.
  EXPECT_EQ(platform::In(0x21), 0xFF);
  EXPECT_EQ(platform::In(0xA1), 0xFF);
}

TEST_F(UartDriverTest, FifoDrainsEveryByteInOneInterrupt) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1(1024, 64);
  uart::SetUartFifo(kCom1, true, 14);
  EXPECT_EQ(Reg(kCom1, 2) & 0xC0, 0xC0);
  const uint64_t before = platform::DeliveredInterruptCount();
  Receive(line, std::string(500, 'q'));
  EXPECT_EQ(r->InCount, 500);
  // One interrupt per byte would need 500. The service has to keep reading until the receiver is
  // empty, and the count is taken as a difference because the counter runs on.
  EXPECT_LE(platform::DeliveredInterruptCount() - before, 2u);
  uart::SetUartFifo(kCom1, false, 0);
  EXPECT_EQ(Reg(kCom1, 2) & 0xC0, 0);
}

// What a sender takes back never goes out: the output ring, and with the
// FIFO on, the transmit FIFO and what the line holds; the FIFO's setting
// stays as it was.
TEST_F(UartDriverTest, ClearingTheTransmitterDropsEveryQueuedByte) {
  ScriptedLine& line = Place(kCom1, 4);
  // The line takes only a few bytes, so most of the 300 stay in the ring and there is something
  // left to clear.
  line.SetTxCapacity(4);
  PortRecord* r = OpenCom1(64, 400);
  uart::SetUartFifo(kCom1, true, 14);
  for (char c : std::string(300, 'o')) uart::WriteChar(r, static_cast<uint8_t>(c));
  Deliver();
  ASSERT_GT(r->OutCount, 0) << "the ring holds some";
  uart::ClearTransmitter(r);
  EXPECT_EQ(r->OutCount, 0);
  EXPECT_EQ(line.discards(), 1);
  EXPECT_EQ(Reg(kCom1, 2) & 0xC0, 0xC0) << "the FIFO stays on";
  line.SetTxCapacity(SIZE_MAX);
  for (char c : std::string("new")) uart::WriteChar(r, static_cast<uint8_t>(c));
  {
    platform::InterruptGuard guard;  // a FIFO's first byte shifts out once the program waits
    Model(0).ProgramWaits();
  }
  Deliver();
  EXPECT_EQ(line.TakeSent(), "new");

  // Held by CTS, the bytes are all in the ring, and none of them goes.
  line.SetSignals(0);
  Deliver();
  r->TxWatchMask = modem_status::kCts;
  r->TxGoLevels = modem_status::kCts;
  for (char c : std::string("held")) uart::WriteChar(r, static_cast<uint8_t>(c));
  uart::ClearTransmitter(r);
  // Raising CTS releases the hold and would send whatever was still queued, so silence here shows
  // that the ring was emptied.
  line.SetSignals(ls::kCts | ls::kDsr | ls::kDcd);
  Deliver();
  EXPECT_EQ(r->OutCount, 0);
  EXPECT_EQ(line.TakeSent(), "");
}

TEST_F(UartDriverTest, FifoLoadsKeepEveryByteAnErrorAndTheFullMark) {
  // At trigger level 8 the service takes eight bytes a string input; the
  // stream still arrives whole and in order, a parity error among it is
  // still reported, and RTS still drops near the full mark.
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1(256, 64);
  uart::SetUartFifo(kCom1, true, 8);
  // SetUartFifo is given an address, not a record, yet it also updates the record of the port open
  // there.
  EXPECT_EQ(r->RxTrigger, 8);
  uart::SetControlLines(r, true, true);
  r->FullMark = 100;
  r->ResumeMark = 20;
  r->RxFlowLevels = modem_control::kRts;
  r->RxFlowMask = modem_control::kRts;
  std::string sent;
  // The letters repeat every 26 bytes, so a lost, doubled or swapped byte shifts the text. The '!'
  // at index 300 occurs nowhere else and marks the byte with the parity error.
  for (int i = 0; i < 500; ++i) sent += static_cast<char>('a' + i % 26);
  sent[300] = '!';
  line.Receive(sent.substr(0, 300));
  line.Receive("!", platform::line_error::kParity);
  line.Receive(sent.substr(301));
  std::string got;
  int parity_errors = 0;
  bool stopped = false;
  uint16_t most = 0;
  // The limit of 100 rounds ends the test if reception stalls, for example when RTS is never
  // raised again.
  for (int rounds = 0; rounds < 100 && got.size() < sent.size(); ++rounds) {
    Deliver();
    most = std::max<uint16_t>(most, r->InCount);
    stopped = stopped || r->RxStopped;
    while (uart::HasInput(r)) {
      uint8_t c = 0;
      uart::ReadChar(r, c);
      if (BaseCode(LastStatus) == ecode::kParityError) ++parity_errors;
      got += static_cast<char>(c);
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(parity_errors, 1);
  EXPECT_TRUE(stopped);
  // The full mark, a load begun below it, and what the FIFO still held.
  EXPECT_LE(most, 100 + 8 + 16);
  uart::SetUartFifo(kCom1, false, 0);
  EXPECT_EQ(r->RxTrigger, 0);
}

TEST_F(UartDriverTest, PlaceholdersReportNoDeviceLayer) {
  EXPECT_EQ(DeviceLayer.ReadChar, &uart::ReadChar);
  // The table is global, so it is put back at the end; later users of the device layer would
  // otherwise meet the placeholders.
  const DeviceLayerTable saved = DeviceLayer;
  InstallDeviceLayerPlaceholders();
  PortRecord* r = nullptr;
  uint8_t c = 0;
  // LastStatus is cleared before each call, so that an 8905 comes from that placeholder and not
  // from the one before.
  LastStatus = 0;
  DeviceLayer.ReadChar(r, c);
  EXPECT_EQ(LastStatus, 8905);
  LastStatus = 0;
  EXPECT_FALSE(DeviceLayer.HasInput(r));
  EXPECT_EQ(LastStatus, 8905);
  LastStatus = 0;
  EXPECT_FALSE(DeviceLayer.CanWrite(r));
  EXPECT_EQ(LastStatus, 8905);
  LastStatus = 0;
  DeviceLayer.OpenPort(r, 0, 9600, 0, 8, 1, 100, 100, DefaultPortOptions);
  EXPECT_EQ(LastStatus, 8905);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(DeviceLayer.ReportError, nullptr);
  DeviceLayer = saved;
  EXPECT_EQ(PortName(0).view(), "COM1");
  EXPECT_EQ(PortName(7).view(), "COM8");
}

TEST_F(UartDriverTest, ExitProcedureClosesEveryOpenPort) {
  Place(kCom1, 4);
  Place(0x2F8, 3);
  const platform::FarAddress v4 = platform::GetInterruptVector(0x0C), v3 = platform::GetInterruptVector(0x0B);
  const uint8_t master = platform::In(0x21);
  // The low divisor byte can be read only with DLAB set, so the lambda sets it, reads the byte and
  // puts 0x03 back.
  const uint8_t lcr = Reg(kCom1, 3), dll = [] {
    platform::Out(kCom1 + 3, 0x83);
    const uint8_t v = platform::In(kCom1);
    platform::Out(kCom1 + 3, 0x03);
    return v;
  }();
  PortRecord* a = OpenCom1();
  PortRecord* b = nullptr;
  uart::UartOpen(b, 1, 19200, 0, 8, 1, 64, 64, DefaultPortOptions);
  ASSERT_EQ(LastStatus, 0);
  PortRecord* handle = a;
  // The driver is told where the owner keeps its pointer. Closing through the exit procedure can
  // then set that variable to null, which leaves no handle to a closed record.
  a->OwnerHandle = &handle;
  CloseAllOpenPorts();
  for (PortRecord* entry : OpenPortTable) EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(handle, nullptr);  // the owner's handle is let go too
  EXPECT_EQ(platform::GetInterruptVector(0x0C), v4);
  EXPECT_EQ(platform::GetInterruptVector(0x0B), v3);
  EXPECT_EQ(platform::In(0x21), master);
  EXPECT_EQ(Reg(kCom1, 3), lcr);
  platform::Out(kCom1 + 3, 0x83);
  EXPECT_EQ(platform::In(kCom1), dll);
  platform::Out(kCom1 + 3, 0x03);
}

TEST_F(UartDriverTest, Ps2CheckFollowsTheBios) {
  // A machine counts as PS/2 in the first two cases, with 0xFC in both model bytes and submodel 3
  // or 4. The other three each differ in a single field, and that is enough for a no.
  struct Case {
    uint8_t model_byte, config_model, submodel;
    bool ps2;
  } cases[] = {{0xFC, 0xFC, 4, true}, {0xFC, 0xFC, 3, true}, {0xFC, 0xFC, 2, false},
               {0xFE, 0xFC, 4, false}, {0xFC, 0xF8, 4, false}};
  Place(0x3220, 4);
  Place(0x3E8, 4);
  // Mode 2 chooses the address of port 2 by the PS/2 check. It has to decide anew at each opening,
  // although the previous one already wrote its choice to the table.
  uart::Com34AddressMode = 2;
  for (const Case& c : cases) {
    platform::SetBiosIdentity(c.model_byte, c.config_model, c.submodel);
    EXPECT_EQ(IsPs2Machine(), c.ps2) << int{c.submodel};
    PortRecord* r = nullptr;
    uart::UartOpenKeepLine(r, 2, 64, 64);
    ASSERT_EQ(LastStatus, 0);
    EXPECT_EQ(r->Base, c.ps2 ? 0x3220 : 0x3E8);
    uart::UartClose(r);
  }
}

// Opens COM1, runs the program's exit chain and tells whether vector, mask
// and UART came back as they were.
bool ExitChainRestoresAnOpenPort(ScriptedLine&) {
  const platform::FarAddress vector = platform::GetInterruptVector(0x0C);
  const uint8_t master = platform::In(0x21);
  const uint8_t ier = Reg(kCom1, 1);
  const uint8_t lcr = Reg(kCom1, 3);
  PortRecord* r = nullptr;
  uart::UartOpen(r, 0, 1200, parity::kEven, 7, 2, 64, 64, DefaultPortOptions);
  // The changed vector is part of the condition, so an opening that never hooked the interrupt
  // cannot pass as a clean restore.
  const bool opened = LastStatus == 0 && platform::GetInterruptVector(0x0C) != vector;
  platform::RunExitProcedures();
  return opened && platform::GetInterruptVector(0x0C) == vector && platform::In(0x21) == master &&
         Reg(kCom1, 1) == ier && Reg(kCom1, 3) == lcr &&
         OpenPortTable[0] == nullptr;
}

TEST_F(UartDriverTest, ProgramEndWithAPortOpenRestoresEverything) {
  // The threadsafe style runs the test binary again for the child process, so the exit chain
  // closes the child's port and leaves this process alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Place is evaluated as the argument, so the UART exists before the function reads its first
  // register. _Exit ends the child at once with the result as its code, without running exit
  // handlers or destructors.
  EXPECT_EXIT(std::_Exit(ExitChainRestoresAnOpenPort(Place(kCom1, 4)) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(UartDriverTest, ReprogrammingDoesNotStallOutputWhoseInterruptItAte) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  UartSnapshot snapshot;
  uart::SaveUart(r, snapshot);
  for (int pass = 0; pass < 2; ++pass) {
    {
      // The transmit interrupt of the first byte is still pending when the
      // reprogramming reads the identification register.
      platform::InterruptGuard guard;
      for (char c : std::string("xyz")) uart::WriteChar(r, static_cast<uint8_t>(c));
      // Reading the identification register clears a pending transmit interrupt, and that
      // interrupt was the one to send "yz". Both ways of reprogramming must therefore start the
      // output again, or the two bytes would stay in the ring.
      if (pass == 0) {
        uart::ConfigureLine(r, 19200, parity::kNone, 8, 1);
      } else {
        uart::RestoreUart(r, snapshot);
      }
    }
    Deliver();
    EXPECT_EQ(line.TakeSent(), "xyz") << pass;
    EXPECT_EQ(r->OutCount, 0);
  }
}

TEST_F(UartDriverTest, RearmingSendsOutputLeftWaiting) {
  ScriptedLine& line = Place(kCom1, 4);
  PortRecord* r = OpenCom1();
  uart::DisarmPort(r, false);
  for (char c : std::string("abc")) uart::WriteChar(r, static_cast<uint8_t>(c));
  Deliver();
  // The first byte goes straight to the idle transmitter, without an interrupt. The other two need
  // the transmit interrupt, which a disarmed port does not get, so they wait in the ring.
  EXPECT_EQ(line.TakeSent(), "a");
  // The interrupt that would have sent the rest has passed, so arming has to start the transmitter
  // itself; no further write comes to do it.
  uart::ArmPort(r, false);
  Deliver();
  EXPECT_EQ(line.TakeSent(), "bc");
}

}  // namespace
}  // namespace talvern
