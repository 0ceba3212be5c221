#include "platform/pc/uart16550.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_vectors.h"
#include "platform/pc/io_bus.h"
#include "platform/pc/pic8259.h"
#include "platform/support/bios_ticks.h"
#include "testing/scripted_line.h"

namespace talvern::platform {
namespace {

constexpr uint16_t kBase = 0x1000;  // away from the COM ports
constexpr uint8_t kIrq = 4;

int uart_interrupts = 0;
void CountingHandler() {
  ++uart_interrupts;
  Out(kMasterPicCommand, kNonSpecificEoi);
}

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(UartModelKind::k16550A); }
  void TearDown() override {
    MapIoPorts(kBase, uart_reg::kCount, nullptr);
    uart_.reset();
    SetInterruptVector(kMasterVectorBase + kIrq, DefaultInterruptAddress());
    ResetInterruptControllers();
  }

  void Make(UartModelKind kind) {
    MapIoPorts(kBase, uart_reg::kCount, nullptr);
    uart_.reset();
    ResetInterruptControllers(0x00, 0x00);
    SetInterruptVector(kMasterVectorBase + kIrq, RegisterInterruptEntry(CountingHandler));
    uart_interrupts = 0;
    auto line = std::make_unique<ScriptedLine>();
    line_ = line.get();
    uart_ = std::make_unique<Uart16550>(kind, kIrq, std::move(line));
    MapIoPorts(kBase, uart_reg::kCount, uart_.get());
  }

  static uint8_t Reg(uint16_t offset) { return In(kBase + offset); }
  static void Set(uint16_t offset, uint8_t value) { Out(kBase + offset, value); }

  ScriptedLine* line_ = nullptr;
  std::unique_ptr<Uart16550> uart_;
};

TEST_F(UartTest, ReservedBitsReadZeroAndKindsAnswerThePresenceTests) {
  struct Case {
    UartModelKind kind;
    bool scratch_works;
    uint8_t fifo_bits;  // IIR bits 6-7 after writing 0xC1 to FCR
  };
  const Case cases[] = {
      {UartModelKind::k8250B, false, 0x00},
      {UartModelKind::k16450, true, 0x00},
      {UartModelKind::k16550, true, 0x80},
      {UartModelKind::k16550A, true, 0xC0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Make(c.kind);
    Set(uart_reg::kInterruptEnable, 0xFF);
    Set(uart_reg::kModemControl, 0xFF);
    EXPECT_EQ(Reg(uart_reg::kInterruptEnable), 0x0F);
    EXPECT_EQ(Reg(uart_reg::kModemControl), 0x1F);
    EXPECT_EQ(Reg(uart_reg::kInterruptId) & 0x30, 0);
    Set(uart_reg::kModemControl, 0);
    Set(uart_reg::kInterruptEnable, 0);
    EXPECT_EQ(Reg(uart_reg::kInterruptEnable), 0);
    Set(uart_reg::kScratch, 0xF0);
    EXPECT_EQ(Reg(uart_reg::kScratch) == 0xF0, c.scratch_works);
    EXPECT_EQ(Reg(uart_reg::kInterruptId) & 0xC0, 0);
    Set(uart_reg::kInterruptId, 0xC1);
    EXPECT_EQ(Reg(uart_reg::kInterruptId) & 0xC0, c.fifo_bits);
    Set(uart_reg::kInterruptId, 0x00);
    EXPECT_EQ(Reg(uart_reg::kInterruptId) & 0xC0, 0);
  }
}

TEST_F(UartTest, InterruptIdFollowsPriorityAndEachConditionClearsItsOwnWay) {
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  line_->Apply(ScriptEvent::Error('x', line_error::kParity));
  line_->SetSignals(line_signal::kDsr);  // CTS and DCD drop
  Set(uart_reg::kInterruptEnable, uart_ier::kImplemented);
  struct Step {
    uint8_t iir;
    uint16_t clear_by_reading;
  };
  const Step steps[] = {
      {uart_iir::kLineStatus, uart_reg::kLineStatus},
      {uart_iir::kReceivedData, uart_reg::kData},
      {uart_iir::kTransmitEmpty, uart_reg::kInterruptId},  // the IIR read itself
      {uart_iir::kModemStatus, uart_reg::kModemStatus},
      {uart_iir::kNonePending, uart_reg::kScratch},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Reg(uart_reg::kInterruptId), step.iir);
    if (step.clear_by_reading != uart_reg::kInterruptId) Reg(step.clear_by_reading);
  }
}

TEST_F(UartTest, InterruptEnableSelectsWhichConditionIsReported) {
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  const struct {
    uint8_t ier;
    uint8_t iir;
  } cases[] = {
      {0x0F, uart_iir::kLineStatus},   {0x0B, uart_iir::kReceivedData}, {0x0A, uart_iir::kTransmitEmpty},
      {0x08, uart_iir::kModemStatus},  {0x00, uart_iir::kNonePending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ier);
    Make(UartModelKind::k16450);
    Set(uart_reg::kModemControl, uart_mcr::kRts);
    line_->Apply(ScriptEvent::Error('x', line_error::kFraming));
    line_->SetSignals(0);
    Set(uart_reg::kInterruptEnable, c.ier);
    EXPECT_EQ(Reg(uart_reg::kInterruptId), c.iir);
  }
}

TEST_F(UartTest, ReadingIirClearsThreOnlyWhenItReportsThre) {
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  line_->Receive("a");
  Set(uart_reg::kInterruptEnable, uart_ier::kReceivedData | uart_ier::kTransmitEmpty);
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kReceivedData);
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kReceivedData);  // THRE kept
  EXPECT_EQ(Reg(uart_reg::kData), 'a');
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kTransmitEmpty);
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kNonePending);
  Set(uart_reg::kData, 'b');  // the host takes it at once: THRE again
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kTransmitEmpty);
  EXPECT_EQ(line_->TakeSent(), "b");
}

// THRE means "transmit FIFO empty" with the 16550A's FIFO on: a driver's
// burst of 16 writes raises no THRE until it ends; without the FIFO (and on
// the older kinds) the holding register is empty again after every write.
TEST_F(UartTest, ThreComesBackAfterTheWholeBurstWithTheFifoOn) {
  const struct {
    UartModelKind kind;
    bool fifo;
    bool thre_between_writes;
  } cases[] = {
      {UartModelKind::k16550A, true, false},
      {UartModelKind::k16550A, false, true},
      {UartModelKind::k16450, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.fifo);
    Make(c.kind);
    Set(uart_reg::kModemControl, uart_mcr::kOut2);
    Set(uart_reg::kFifoControl, c.fifo ? uart_fcr::kEnable : 0);
    Set(uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
    ASSERT_EQ(Reg(uart_reg::kInterruptId) & uart_iir::kSource, uart_iir::kTransmitEmpty);
    bool irq_between_writes = false;
    {
      InterruptGuard guard;
      for (char ch = 'a'; ch < 'a' + 16; ++ch) {
        Out(kBase + uart_reg::kData, static_cast<uint8_t>(ch));
        irq_between_writes |= uart_->irq_output();
      }
    }
    EXPECT_EQ(irq_between_writes, c.thre_between_writes);
    // Once the burst has ended THRE is reported, once.
    EXPECT_EQ(Reg(uart_reg::kInterruptId) & uart_iir::kSource, uart_iir::kTransmitEmpty);
    EXPECT_EQ(Reg(uart_reg::kInterruptId) & uart_iir::kNonePending, uart_iir::kNonePending);
    EXPECT_EQ(line_->TakeSent(), "abcdefghijklmnop");
  }
}

// FCR's transmit reset drops what the FIFO and the line still hold, keeps
// the receive side, and the transmitter is empty again at once.
TEST_F(UartTest, TransmitResetDropsWhatIsNotYetSent) {
  line_->SetTxCapacity(8);
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  Set(uart_reg::kFifoControl, uart_fcr::kEnable | uart_fcr::kTrigger8);
  line_->Receive("kept");
  {
    InterruptGuard guard;
    for (char ch = 'a'; ch < 'a' + 16; ++ch) Set(uart_reg::kData, static_cast<uint8_t>(ch));
  }
  ASSERT_EQ(Reg(uart_reg::kLineStatus) & uart_lsr::kTransmitterEmpty, 0);
  Set(uart_reg::kFifoControl, uart_fcr::kEnable | uart_fcr::kTrigger8 | uart_fcr::kClearTransmit);
  EXPECT_EQ(line_->discards(), 1);
  EXPECT_EQ(line_->discarded(), 8u) << "the line's own queue";
  EXPECT_NE(Reg(uart_reg::kLineStatus) & uart_lsr::kTransmitterEmpty, 0);
  Set(uart_reg::kData, 'z');
  EXPECT_EQ(line_->TakeSent(), "z") << "nothing of the old burst follows";
  std::string got;
  while (Reg(uart_reg::kLineStatus) & uart_lsr::kDataReady) got += static_cast<char>(Reg(uart_reg::kData));
  EXPECT_EQ(got, "kept");
  // Without the reset bit the line keeps its queue.
  Set(uart_reg::kFifoControl, uart_fcr::kEnable | uart_fcr::kClearReceive);
  EXPECT_EQ(line_->discards(), 1);
}

// A string output (the driver's FIFO load) leaves the UART as its writes one
// at a time would: the same bytes sent, the same THRE, IIR and LSR, and the
// same registers when it goes elsewhere than THR.
TEST_F(UartTest, AStringInputActsAsItsReadsOneAtATime) {
  struct Seen {
    std::string got;
    uint8_t iir, lsr;
    bool irq;
    bool operator==(const Seen&) const = default;
  };
  const struct {
    const char* name;
    UartModelKind kind;
    bool fifo;
    uint16_t offset;
    bool dlab;
    std::size_t waiting, count;
  } cases[] = {
      {"a trigger level's worth", UartModelKind::k16550A, true, uart_reg::kData, false, 40, 8},
      {"the FIFO refilled from the line", UartModelKind::k16550A, true, uart_reg::kData, false, 40, 30},
      {"past the last byte", UartModelKind::k16550A, true, uart_reg::kData, false, 5, 8},
      {"no FIFO", UartModelKind::k16450, false, uart_reg::kData, false, 3, 2},
      {"the divisor", UartModelKind::k16550A, true, uart_reg::kData, true, 4, 3},
      {"the line status", UartModelKind::k16550A, true, uart_reg::kLineStatus, false, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool as_string) {
      Make(c.kind);
      Set(uart_reg::kModemControl, uart_mcr::kOut2 | uart_mcr::kRts);
      Set(uart_reg::kFifoControl, c.fifo ? uart_fcr::kEnable | uart_fcr::kTrigger8 : 0);
      Set(uart_reg::kInterruptEnable, uart_ier::kReceivedData);
      std::string bytes;
      for (std::size_t i = 0; i < c.waiting; ++i) bytes += static_cast<char>('a' + i % 26);
      line_->Receive(bytes);
      if (c.dlab) Set(uart_reg::kLineControl, uart_lcr::kDlab | 0x03);
      std::string got(c.count, '\0');
      auto* data = reinterpret_cast<uint8_t*>(got.data());
      Seen seen{};
      {
        InterruptGuard guard;
        if (as_string) {
          InString(kBase + c.offset, data, c.count);
        } else {
          for (std::size_t i = 0; i < c.count; ++i) data[i] = In(kBase + c.offset);
        }
        seen.irq = uart_->irq_output();
      }
      if (c.dlab) Set(uart_reg::kLineControl, 0x03);
      seen.got = got;
      seen.iir = Reg(uart_reg::kInterruptId);
      seen.lsr = Reg(uart_reg::kLineStatus);
      return seen;
    };
    const Seen one_at_a_time = run(false);
    const Seen string = run(true);
    EXPECT_TRUE(string == one_at_a_time) << "string read \"" << string.got << "\", reads read \""
                                         << one_at_a_time.got << "\"";
  }
}

TEST_F(UartTest, AStringOutputActsAsItsWritesOneAtATime) {
  struct Seen {
    std::string sent;
    uint8_t iir_first, iir_second, lsr, scratch, divisor_low;
    bool irq;
    bool operator==(const Seen&) const = default;
  };
  const struct {
    const char* name;
    UartModelKind kind;
    bool fifo;
    uint16_t offset;
    bool dlab;
    std::size_t count;
    std::size_t before = 0;  // bytes sent first, a FIFO load at a time
    int tx_capacity = -1;    // the host queue's room; -1 unbounded
  } cases[] = {
      {"a FIFO load", UartModelKind::k16550A, true, uart_reg::kData, false, 16},
      {"more than the FIFO holds", UartModelKind::k16550A, true, uart_reg::kData, false, 18},
      {"no FIFO", UartModelKind::k16450, false, uart_reg::kData, false, 5},
      {"the divisor", UartModelKind::k16550A, true, uart_reg::kData, true, 3},
      {"the scratch register", UartModelKind::k16550A, true, uart_reg::kScratch, false, 4},
      // The UART hands its bytes to the line in batches of 256.
      {"a load across a batch's end", UartModelKind::k16550A, true, uart_reg::kData, false, 16, 250},
      {"more than the FIFO holds onto a full host queue", UartModelKind::k16550A, true, uart_reg::kData, false, 18,
       250, 0},
      {"a load onto a host queue that fills", UartModelKind::k16550A, true, uart_reg::kData, false, 16, 250, 253},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool as_string) {
      Make(c.kind);
      Set(uart_reg::kModemControl, uart_mcr::kOut2);
      Set(uart_reg::kFifoControl, c.fifo ? uart_fcr::kEnable : 0);
      Set(uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
      Reg(uart_reg::kInterruptId);  // THRE taken, as a driver's service does
      if (c.tx_capacity >= 0) line_->SetTxCapacity(static_cast<std::size_t>(c.tx_capacity));
      for (std::size_t done = 0; done < c.before; done += 16) {
        {
          InterruptGuard guard;
          for (std::size_t i = done; i < std::min(c.before, done + 16); ++i) {
            Out(kBase, static_cast<uint8_t>('A' + i % 26));
          }
        }
        Reg(uart_reg::kInterruptId);
      }
      if (c.dlab) Set(uart_reg::kLineControl, uart_lcr::kDlab | 0x03);
      std::string bytes;
      for (std::size_t i = 0; i < c.count; ++i) bytes += static_cast<char>('a' + i);
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      Seen seen{};
      {
        InterruptGuard guard;
        if (as_string) {
          OutString(kBase + c.offset, data, c.count);
        } else {
          for (std::size_t i = 0; i < c.count; ++i) Out(kBase + c.offset, data[i]);
        }
        seen.irq = uart_->irq_output();
      }
      seen.divisor_low = Reg(uart_reg::kData);
      if (c.dlab) Set(uart_reg::kLineControl, 0x03);
      seen.iir_first = Reg(uart_reg::kInterruptId);
      seen.iir_second = Reg(uart_reg::kInterruptId);
      seen.lsr = Reg(uart_reg::kLineStatus);
      seen.scratch = Reg(uart_reg::kScratch);
      HostSleepMilliseconds(0);
      seen.sent = line_->TakeSent();
      return seen;
    };
    const Seen one_at_a_time = run(false);
    const Seen string = run(true);
    EXPECT_TRUE(string == one_at_a_time) << "string sent \"" << string.sent << "\", writes sent \""
                                         << one_at_a_time.sent << "\"";
  }
}

// The byte that starts an idle transmitter keeps the FIFO busy past the
// program's own section, so the bytes it adds meanwhile need no interrupt
// each; THRE is back at the next touch of the UART or wait. The byte itself
// goes to the line at once.
TEST_F(UartTest, AFifoTheProgramStartsEmptiesAfterItsSection) {
  const struct {
    const char* name;
    void (*then)();
  } cases[] = {
      {"a touch", [] { Reg(uart_reg::kLineControl); }},
      {"a wait", [] { HostSleepMilliseconds(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(UartModelKind::k16550A);
    Set(uart_reg::kModemControl, uart_mcr::kOut2);
    Set(uart_reg::kFifoControl, uart_fcr::kEnable);
    Set(uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
    ASSERT_EQ(Reg(uart_reg::kInterruptId) & uart_iir::kSource, uart_iir::kTransmitEmpty);
    {
      InterruptGuard guard;
      Out(kBase + uart_reg::kData, 'a');
      // The driver's IER toggle at the end of its service raises no THRE
      // while the FIFO holds the byte.
      Out(kBase + uart_reg::kInterruptEnable, 0);
      Out(kBase + uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
      EXPECT_EQ(In(kBase + uart_reg::kInterruptId) & uart_iir::kNonePending, uart_iir::kNonePending);
    }
    EXPECT_FALSE(uart_->irq_output());
    EXPECT_EQ(line_->TakeSent(), "a");
    const int before = uart_interrupts;
    c.then();
    EXPECT_TRUE(uart_->irq_output());
    EXPECT_EQ(uart_interrupts, before + 1);
    EXPECT_EQ(Reg(uart_reg::kInterruptId) & uart_iir::kSource, uart_iir::kTransmitEmpty);
  }
}

// What a handler loads empties as soon as anything looks, so one call of it
// moves a driver's whole buffer in FIFO loads.
std::string handler_text;
std::size_t handler_sent = 0;
int handler_loads = 0;
int handler_most_loads = 0;  // in one call
void FifoLoadingHandler() {
  int loads = 0;
  while (!(In(kBase + uart_reg::kInterruptId) & uart_iir::kNonePending)) {
    if (handler_sent == handler_text.size()) {
      Out(kBase + uart_reg::kInterruptEnable, 0);
      continue;
    }
    ++loads;
    for (int i = 0; i < 16 && handler_sent < handler_text.size(); ++i) {
      Out(kBase + uart_reg::kData, static_cast<uint8_t>(handler_text[handler_sent++]));
    }
  }
  handler_loads += loads;
  handler_most_loads = std::max(handler_most_loads, loads);
  Out(kMasterPicCommand, kNonSpecificEoi);
}

TEST_F(UartTest, AHandlersFifoLoadsFollowEachOtherInOneCall) {
  SetInterruptVector(kMasterVectorBase + kIrq, RegisterInterruptEntry(FifoLoadingHandler));
  handler_text = std::string(40, 'x') + "end";
  handler_sent = 1;
  handler_loads = handler_most_loads = 0;
  Set(uart_reg::kModemControl, uart_mcr::kOut2);
  Set(uart_reg::kFifoControl, uart_fcr::kEnable);
  {
    InterruptGuard guard;  // the program starts the transmitter
    Out(kBase + uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
    Out(kBase + uart_reg::kData, static_cast<uint8_t>(handler_text[0]));
  }
  EXPECT_EQ(handler_loads, 0);
  HostSleepMilliseconds(0);
  EXPECT_EQ(handler_most_loads, 3);
  EXPECT_EQ(handler_loads, 3);
  EXPECT_EQ(line_->TakeSent(), handler_text);
  EXPECT_EQ(Reg(uart_reg::kInterruptEnable), 0);
}

// A driver that turns its THRE interrupt off has sent all it had; once the
// program also waits, the line hears that the run has ended (after its last
// byte), and not while the program keeps writing.
TEST_F(UartTest, TheOutputRunEndsWhenThreIsOffAndTheProgramWaits) {
  Set(uart_reg::kFifoControl, uart_fcr::kEnable);
  Set(uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
  Set(uart_reg::kData, 'x');
  HostSleepMilliseconds(0);
  EXPECT_EQ(line_->output_run_ends(), 0);  // THRE still on: more may come
  // The IER toggle at the end of a service is no end.
  {
    InterruptGuard guard;
    Out(kBase + uart_reg::kInterruptEnable, 0);
    Out(kBase + uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
  }
  HostSleepMilliseconds(0);
  EXPECT_EQ(line_->output_run_ends(), 0);
  Set(uart_reg::kData, 'y');
  Set(uart_reg::kInterruptEnable, uart_ier::kReceivedData);
  Set(uart_reg::kData, 'z');  // a second part of the block, no wait between
  Set(uart_reg::kInterruptEnable, 0);
  EXPECT_EQ(line_->output_run_ends(), 0);
  HostSleepMilliseconds(0);
  EXPECT_EQ(line_->output_run_ends(), 1);
  EXPECT_EQ(line_->sent_at_run_end(), 3u);
  // Nothing sent since: no further end.
  Set(uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
  Set(uart_reg::kInterruptEnable, 0);
  HostSleepMilliseconds(0);
  EXPECT_EQ(line_->output_run_ends(), 1);
  EXPECT_EQ(line_->TakeSent(), "xyz");
}

TEST_F(UartTest, Out2GatesTheIrqAndIerZeroThenOldValueReRaisesTheEdge) {
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  line_->Receive("abc");
  Set(uart_reg::kInterruptEnable, uart_ier::kReceivedData);
  EXPECT_EQ(uart_interrupts, 0);  // OUT2 low: the PC never sees it
  Set(uart_reg::kModemControl, uart_mcr::kRts | uart_mcr::kOut2);
  EXPECT_EQ(uart_interrupts, 1);
  // The handler only acknowledged: data is still pending, the line stays
  // high, and the edge-triggered PIC sees nothing new...
  Reg(uart_reg::kLineStatus);
  EXPECT_EQ(uart_interrupts, 1);
  // ...until the driver's end-of-interrupt toggle.
  {
    InterruptGuard guard;
    const uint8_t ier = Reg(uart_reg::kInterruptEnable);
    Set(uart_reg::kInterruptEnable, 0);
    Set(uart_reg::kInterruptEnable, ier);
  }
  EXPECT_EQ(uart_interrupts, 2);
}

TEST_F(UartTest, LineStatusErrorsAndBreakClearOnRead) {
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  const struct {
    ScriptEvent event;
    uint8_t byte;
    uint8_t lsr_bits;
  } cases[] = {
      {ScriptEvent::Error('o', line_error::kOverrun), 'o', uart_lsr::kOverrun},
      {ScriptEvent::Error('p', line_error::kParity), 'p', uart_lsr::kParity},
      {ScriptEvent::Error('f', line_error::kFraming), 'f', uart_lsr::kFraming},
      {ScriptEvent::Break(), 0x00, uart_lsr::kBreak | uart_lsr::kFraming},
  };
  for (const auto& c : cases) {
    line_->Apply(c.event);
    line_->Receive("n");
    const uint8_t lsr = Reg(uart_reg::kLineStatus);
    EXPECT_EQ(lsr & uart_lsr::kErrors, c.lsr_bits);
    EXPECT_TRUE(lsr & uart_lsr::kDataReady);
    EXPECT_EQ(Reg(uart_reg::kLineStatus) & uart_lsr::kErrors, 0);
    EXPECT_EQ(Reg(uart_reg::kData), c.byte);
    EXPECT_EQ(Reg(uart_reg::kData), 'n');
    EXPECT_EQ(Reg(uart_reg::kLineStatus) & (uart_lsr::kErrors | uart_lsr::kDataReady), 0);
  }
}

TEST_F(UartTest, ModemStatusDeltasLatchUntilRead) {
  EXPECT_EQ(Reg(uart_reg::kModemStatus), uart_msr::kCts | uart_msr::kDsr | uart_msr::kDcd);
  line_->SetSignals(uart_msr::kDsr | uart_msr::kRi);
  line_->SetSignals(uart_msr::kDsr | uart_msr::kRi | uart_msr::kCts);  // CTS bounced back
  EXPECT_EQ(Reg(uart_reg::kModemStatus),
            uart_msr::kCts | uart_msr::kDsr | uart_msr::kRi | uart_msr::kDeltaCts | uart_msr::kDeltaDcd);
  EXPECT_EQ(Reg(uart_reg::kModemStatus), uart_msr::kCts | uart_msr::kDsr | uart_msr::kRi);
  line_->SetSignals(uart_msr::kCts | uart_msr::kDsr);  // RI trailing edge
  EXPECT_EQ(Reg(uart_reg::kModemStatus), uart_msr::kCts | uart_msr::kDsr | uart_msr::kTrailingRi);
  line_->PulseRing();  // too short to see the level: only TERI tells
  EXPECT_EQ(Reg(uart_reg::kModemStatus) & uart_msr::kDeltas, uart_msr::kTrailingRi);
}

TEST_F(UartTest, FifoRefillsAsTheDriverReadsAndReportsTriggerOrTimeout) {
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  Set(uart_reg::kInterruptId, 0x81);  // FIFO on, trigger 8
  Set(uart_reg::kInterruptEnable, uart_ier::kReceivedData);
  line_->Receive("12345");
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kCharTimeout | uart_iir::kFifoUsable);
  line_->Receive(std::string(35, 'x'));
  Set(uart_reg::kInterruptId, 0x83);  // clear the receive FIFO: 16 bytes gone
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kReceivedData | uart_iir::kFifoUsable);
  std::string got;
  while (Reg(uart_reg::kLineStatus) & uart_lsr::kDataReady) got += static_cast<char>(Reg(uart_reg::kData));
  EXPECT_EQ(got.size(), 40u - 16u);
  EXPECT_EQ(got, std::string(24, 'x'));
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kNonePending | uart_iir::kFifoUsable);
}

TEST_F(UartTest, ReceivedBytesWaitWhileRtsIsLow) {
  line_->Receive("hold");
  EXPECT_FALSE(Reg(uart_reg::kLineStatus) & uart_lsr::kDataReady);
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  EXPECT_EQ(Reg(uart_reg::kData), 'h');
  Set(uart_reg::kModemControl, 0);  // what already arrived stays readable
  EXPECT_EQ(Reg(uart_reg::kData), 'o');
  EXPECT_FALSE(Reg(uart_reg::kLineStatus) & uart_lsr::kDataReady);
  Set(uart_reg::kModemControl, uart_mcr::kRts);
  EXPECT_EQ(Reg(uart_reg::kData), 'l');
}

TEST_F(UartTest, FullHostQueueHoldsThreUntilSpaceAndBusyWaitsStillEnd) {
  line_->SetTxCapacity(0);
  Set(uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kTransmitEmpty);
  // THR writes complete at once while the model can hold them for the host;
  // then THRE stays clear and no THRE interrupt comes.
  std::string written;
  while (Reg(uart_reg::kLineStatus) & uart_lsr::kThrEmpty) {
    const char c = static_cast<char>('a' + written.size() % 26);
    Set(uart_reg::kData, static_cast<uint8_t>(c));
    written += c;
    ASSERT_LT(written.size(), 100000u);
  }
  EXPECT_GT(written.size(), 16u);
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kNonePending);

  // A driver polling THRE and TEMT with interrupts off must get out within
  // about a character time even though the host takes nothing.
  const auto start = std::chrono::steady_clock::now();
  {
    InterruptGuard guard;
    for (char ch : std::string("xyz")) {
      while (!(Reg(uart_reg::kLineStatus) & uart_lsr::kThrEmpty)) {}
      Set(uart_reg::kData, static_cast<uint8_t>(ch));
      written += ch;
    }
    while (!(Reg(uart_reg::kLineStatus) & uart_lsr::kTransmitterEmpty)) {}
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(line_->TakeSent(), "");

  // Room again: THRE comes back and nothing was lost or reordered.
  line_->SetTxCapacity(SIZE_MAX);
  EXPECT_EQ(Reg(uart_reg::kInterruptId), uart_iir::kTransmitEmpty);
  EXPECT_EQ(line_->TakeSent(), written);
}

// With the FIFO on as well: a driver that loads a burst at every THRE gets
// no further than about a run ahead of a line that takes nothing, instead of
// piling all it has up in the UART, and room lets it all go in order.
TEST_F(UartTest, FullHostQueueHoldsThreAfterFifoBurstsToo) {
  Set(uart_reg::kFifoControl, uart_fcr::kEnable);
  line_->SetTxCapacity(0);
  Set(uart_reg::kInterruptEnable, uart_ier::kTransmitEmpty);
  std::string written;
  while ((Reg(uart_reg::kInterruptId) & 0x0F) == uart_iir::kTransmitEmpty) {
    InterruptGuard guard;
    for (int i = 0; i < 16; ++i) {
      const char c = static_cast<char>('a' + written.size() % 26);
      Set(uart_reg::kData, static_cast<uint8_t>(c));
      written += c;
    }
    ASSERT_LT(written.size(), 100000u) << "THRE never stopped";
  }
  EXPECT_GE(written.size(), 16u);
  EXPECT_LE(written.size(), 1024u);
  EXPECT_EQ(line_->TakeSent(), "");

  line_->SetTxCapacity(SIZE_MAX);
  EXPECT_EQ(Reg(uart_reg::kInterruptId) & 0x0F, uart_iir::kTransmitEmpty);
  EXPECT_EQ(line_->TakeSent(), written);
}

TEST_F(UartTest, LineSeesRateAndFramingOnlyWhenTheyTakeEffect) {
  const int before = line_->configure_calls();
  {
    InterruptGuard guard;
    Set(uart_reg::kLineControl, 0x80);
    Set(uart_reg::kData, 12);
    Set(uart_reg::kInterruptEnable, 0);
    EXPECT_EQ(line_->configure_calls(), before);  // transient DLAB value
    Set(uart_reg::kLineControl, 0x1B);
  }
  EXPECT_EQ(line_->configure_calls(), before + 1);
  const LineSettings s = line_->settings();
  EXPECT_EQ(s.baud, 9600);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.parity, 2);
  EXPECT_EQ(s.stop_bits, 1);
  // Reading the divisor back (set DLAB, read, restore) changes nothing.
  Set(uart_reg::kLineControl, 0x9B);
  EXPECT_EQ(Reg(uart_reg::kData), 12);
  Set(uart_reg::kLineControl, 0x1B);
  EXPECT_EQ(line_->configure_calls(), before + 1);

  const int lines_before = line_->control_line_calls();
  Set(uart_reg::kModemControl, uart_mcr::kDtr | uart_mcr::kOut2);
  Set(uart_reg::kModemControl, uart_mcr::kDtr);
  EXPECT_EQ(line_->control_line_calls(), lines_before + 1);
  EXPECT_TRUE(line_->dtr());
  EXPECT_FALSE(line_->rts());

  Set(uart_reg::kLineControl, 0x1B | uart_lcr::kBreak);
  EXPECT_TRUE(line_->break_on());
  Set(uart_reg::kLineControl, 0x1B);
  EXPECT_FALSE(line_->break_on());
  EXPECT_EQ(line_->breaks_sent(), 1);
}

TEST_F(UartTest, LoopModeTurnsTransmitAndControlLinesBackInside) {
  Set(uart_reg::kModemControl, uart_mcr::kLoop | uart_mcr::kRts | uart_mcr::kOut2);
  EXPECT_EQ(Reg(uart_reg::kModemStatus) & 0xF0, uart_msr::kCts | uart_msr::kDcd);
  Set(uart_reg::kData, 0x5A);
  EXPECT_EQ(Reg(uart_reg::kData), 0x5A);
  EXPECT_EQ(line_->TakeSent(), "");
  EXPECT_FALSE(line_->rts());  // the line sees the outputs inactive
}

}  // namespace
}  // namespace talvern::platform
