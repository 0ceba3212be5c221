/*
 * Drives the pair of interrupt controllers through their ports and IRQ inputs and compares the
 * vectors served, in order, with what priority, masks and in-service bits allow. All sixteen
 * vectors share one handler that records the current vector and, unless a test turns it off,
 * acknowledges the interrupt. Requests are raised inside a disabled section and delivered as it
 * ends, so the results are ready as soon as Pulse returns.
 */
#include "platform/pc/pic8259.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/interrupt_vectors.h"
#include "platform/pc/io_bus.h"

namespace talvern::platform {
namespace {

std::vector<int> served;
// Cleared by tests that need an interrupt to stay in service after its handler returns.
bool eoi_in_handler = true;

void RecordingHandler() {
  const int vector = CurrentInterruptVector();
  served.push_back(vector);
  if (!eoi_in_handler) return;
  // A slave interrupt is in service on both controllers, so it needs an EOI on each; a master
  // interrupt needs only the second one.
  if (vector >= kSlaveVectorBase) Out(kSlavePicCommand, kNonSpecificEoi);
  Out(kMasterPicCommand, kNonSpecificEoi);
}

class PicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetInterruptControllers(0x00, 0x00);
    served.clear();
    eoi_in_handler = true;
    const FarAddress handler = RegisterInterruptEntry(RecordingHandler);
    for (int v = 0; v < 8; ++v) {
      SetInterruptVector(static_cast<uint8_t>(kMasterVectorBase + v), handler);
      SetInterruptVector(static_cast<uint8_t>(kSlaveVectorBase + v), handler);
    }
  }
  void TearDown() override {
    for (int v = 0; v < 8; ++v) {
      SetInterruptVector(static_cast<uint8_t>(kMasterVectorBase + v), DefaultInterruptAddress());
      SetInterruptVector(static_cast<uint8_t>(kSlaveVectorBase + v), DefaultInterruptAddress());
    }
    InterruptGuard guard;
    // Lowers whatever a test left high, so that this source holds no line up for the next test.
    for (int irq = 0; irq < 16; ++irq) SetIrqLevel(static_cast<uint8_t>(irq), source_, false);
    ResetInterruptControllers();
  }

  // Raises the lines in `irqs` together, inside one disabled section.
  void Pulse(const std::vector<int>& irqs) {
    InterruptGuard guard;
    for (int irq : irqs) SetIrqLevel(static_cast<uint8_t>(irq), source_, true);
    for (int irq : irqs) SetIrqLevel(static_cast<uint8_t>(irq), source_, false);
  }

  const uint32_t source_ = AllocateIrqSource();
};

TEST_F(PicTest, DeliversInPriorityOrderWithSlaveAtIr2) {
  struct Case {
    std::vector<int> irqs;
    std::vector<int> vectors;
  };
  // IRQs 0 to 7 map to 0x08 + n and IRQs 8 to 15 to 0x70 + (n - 8), so IRQ 10 is 0x72 and IRQ 15
  // is 0x77.
  const Case cases[] = {
      {{4, 3}, {0x0B, 0x0C}},
      {{7, 0, 5}, {0x08, 0x0D, 0x0F}},
      {{3, 10}, {0x72, 0x0B}},        // the slave sits at IR2, above IR3
      {{15, 8, 1}, {0x09, 0x70, 0x77}},
  };
  for (const Case& c : cases) {
    served.clear();
    Pulse(c.irqs);
    EXPECT_EQ(served, c.vectors);
  }
}

TEST_F(PicTest, InServiceBlocksLowerUntilNonSpecificEoiClearsTheHighest) {
  eoi_in_handler = false;
  Pulse({5});
  ASSERT_EQ(served, (std::vector<int>{0x0D}));
  Pulse({6});  // lower than IR5 in service: waits
  Pulse({3});  // higher: nests
  EXPECT_EQ(served, (std::vector<int>{0x0D, 0x0B}));
  // IR5 and IR3 are both in service: 0x20 | 0x08 = 0x28.
  EXPECT_EQ(MasterPicRegisters().isr, 0x28);
  Out(kMasterPicCommand, kNonSpecificEoi);  // clears IR3, the highest
  EXPECT_EQ(MasterPicRegisters().isr, 0x20);
  // IR5 is still in service, so the waiting IR6 stays held back.
  EXPECT_EQ(served.size(), 2u);
  // Set before the EOI, because IR6's handler runs inside that Out and must acknowledge itself.
  eoi_in_handler = true;
  Out(kMasterPicCommand, kNonSpecificEoi);  // IR5 done: IR6 goes out at once
  EXPECT_EQ(served, (std::vector<int>{0x0D, 0x0B, 0x0E}));
  EXPECT_EQ(MasterPicRegisters().isr, 0x00);
}

TEST_F(PicTest, MaskedRequestStaysLatchedUntilUnmasked) {
  Out(kMasterPicMask, 0x10);
  Pulse({4});
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(MasterPicRegisters().irr & 0x10, 0x10);
  // Read-modify-write of the mask, as the driver does it.
  Out(kMasterPicMask, In(kMasterPicMask) & ~0x10);
  EXPECT_EQ(served, (std::vector<int>{0x0C}));
}

TEST_F(PicTest, SlaveNeedsTheCascadeInputUnmasked) {
  // 0x04 masks IR2, the input through which every slave request passes; the slave's own mask stays
  // open.
  Out(kMasterPicMask, 0x04);
  Pulse({10});
  EXPECT_TRUE(served.empty());
  Out(kMasterPicMask, 0x00);
  EXPECT_EQ(served, (std::vector<int>{0x72}));
}

TEST_F(PicTest, OnlyARisingEdgeRequests) {
  {
    InterruptGuard guard;
    SetIrqLevel(4, source_, true);
  }
  EXPECT_EQ(served.size(), 1u);
  {
    InterruptGuard guard;
    SetIrqLevel(4, source_, true);  // still high: no new edge
    const uint32_t other = AllocateIrqSource();
    // The shared line is high while any source holds it, so a second source joining or leaving
    // makes no edge.
    SetIrqLevel(4, other, true);  // a second device on the shared line
    SetIrqLevel(4, other, false);
  }
  EXPECT_EQ(served.size(), 1u);
  {
    InterruptGuard guard;
    SetIrqLevel(4, source_, false);
    // Falling and rising within one section still counts as a single new edge, which brings the
    // total to two.
    SetIrqLevel(4, source_, true);
  }
  EXPECT_EQ(served.size(), 2u);
}

TEST_F(PicTest, OcwThreeSelectsIrrOrIsrAndIcwReprogramsTheBase) {
  eoi_in_handler = false;
  // Masks IR3, so only IR4 of the pair is served; without an EOI it stays in service and both
  // registers have something to show.
  Out(kMasterPicMask, 0x08);
  Pulse({3, 4});
  // 0x0A selects the request register and 0x0B the in-service register for reads of the command
  // port.
  Out(kMasterPicCommand, 0x0A);
  EXPECT_EQ(In(kMasterPicCommand), 0x08);  // IRR: IR3 waits behind its mask
  Out(kMasterPicCommand, 0x0B);
  EXPECT_EQ(In(kMasterPicCommand), 0x10);  // ISR: IR4 in service
  Out(kMasterPicCommand, kNonSpecificEoi);
  // ICW1..ICW4 as the BIOS programs the master.
  Out(kMasterPicCommand, 0x11);
  // After ICW1 the data port takes the rest of the sequence instead of a mask: vector base 0x08,
  // slave on IR2 (0x04), then 8086 mode (0x01).
  Out(kMasterPicMask, 0x08);
  Out(kMasterPicMask, 0x04);
  Out(kMasterPicMask, 0x01);
  // The data port is the mask again, and initialization has cleared the 0x08 set earlier.
  EXPECT_EQ(In(kMasterPicMask), 0x00);
  eoi_in_handler = true;
  served.clear();
  Pulse({1});
  // The programmed base plus the input gives the vector: 0x08 + 1 = 0x09.
  EXPECT_EQ(served, (std::vector<int>{0x09}));
}

}  // namespace
}  // namespace talvern::platform
