/*
 * Checks when a raised IRQ reaches its handler if no dispatcher thread is started: when the
 * outermost disabled section ends, right after a port write, or in an idle call. The fixture
 * routes one IRQ to a counting handler, and the tests raise edges directly or through a serviced
 * device. Each test then compares the count before and after the point where delivery is due.
 */
#include "platform/pc/interrupt_delivery.h"

#include <gtest/gtest.h>

#include "platform/support/bios_ticks.h"
#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_vectors.h"
#include "platform/pc/io_bus.h"
#include "platform/pc/pic8259.h"
#include "testing/virtual_tick_source.h"

namespace talvern::platform {
namespace {

constexpr uint8_t kIrq = 3;
int handled = 0;
bool handler_saw_lock = false;

// The EOI clears the in-service bit; without it the controller would hold back every later request
// on this IRQ.
void Handler() {
  ++handled;
  handler_saw_lock = InterruptsDisabled();
  Out(kMasterPicCommand, kNonSpecificEoi);
}

// A device whose "line" fires from outside: it raises its IRQ when serviced.
class PokedDevice final : public ServicedDevice {
 public:
  void Poke() {
    poked_ = true;
    RequestInterruptService();
  }
  void ServiceLine() override {
    // The exchange consumes the poke in one atomic step, so a service pass with no new poke raises
    // nothing.
    if (!poked_.exchange(false)) return;
    SetIrqLevel(kIrq, source_, true);
    // The request is latched on the rising edge, so the line can drop at once, which lets the next
    // poke make a new edge.
    SetIrqLevel(kIrq, source_, false);
  }

 private:
  std::atomic<bool> poked_{false};
  const uint32_t source_ = AllocateIrqSource();
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetInterruptControllers(0x00, 0x00);
    SetInterruptVector(kMasterVectorBase + kIrq, RegisterInterruptEntry(Handler));
    handled = 0;
  }
  void TearDown() override {
    SetInterruptVector(kMasterVectorBase + kIrq, DefaultInterruptAddress());
    ResetInterruptControllers();
  }

  // Delivery happens when the guard goes out of scope, so with the IRQ unmasked the handler has
  // run by the time this returns.
  void Raise() {
    InterruptGuard guard;
    SetIrqLevel(kIrq, source_, true);
    SetIrqLevel(kIrq, source_, false);
  }

  const uint32_t source_ = AllocateIrqSource();
};

TEST_F(DeliveryTest, NestedSectionsDeliverOnceAtTheOutermostRestore) {
  const CpuFlags outer = SaveFlagsAndDisable();
  // The saved value is true when interrupts were enabled before the call. The inner save therefore
  // gets false, and restoring it leaves them disabled.
  EXPECT_TRUE(outer);
  EXPECT_TRUE(InterruptsDisabled());
  const CpuFlags inner = SaveFlagsAndDisable();
  EXPECT_FALSE(inner);
  SetIrqLevel(kIrq, source_, true);
  SetIrqLevel(kIrq, source_, false);
  RestoreFlags(inner);
  EXPECT_TRUE(InterruptsDisabled());
  EXPECT_EQ(handled, 0);
  RestoreFlags(outer);
  EXPECT_FALSE(InterruptsDisabled());
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(handler_saw_lock);
  // Nothing left: later restores and idles run it no more.
  { InterruptGuard guard; }
  DeliverPendingInterrupts();
  EXPECT_EQ(handled, 1);
}

TEST_F(DeliveryTest, ALoneIoAccessIsItsOwnSectionAndDeliversRightAfter) {
  // 1 << 3 = 0x08 masks IRQ 3 alone, so the edge is latched but not delivered.
  Out(kMasterPicMask, 1 << kIrq);
  Raise();
  EXPECT_EQ(handled, 0);
  Out(kMasterPicMask, 0);  // unmasking delivers before Out returns
  EXPECT_EQ(handled, 1);
}

TEST_F(DeliveryTest, IdleCallDeliversEventsNotedOutsideAndReturnsAtOnce) {
  VirtualTickSource clock(100);
  ScopedTickSource scope(clock);
  PokedDevice device;
  RegisterServicedDevice(&device);
  device.Poke();
  EXPECT_EQ(handled, 0);  // nobody has restored a flag yet
  ReleaseTimeSlice();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(BiosTickCount(), 100);  // woken by the interrupt, no tick passed
  // With nothing pending this idle call waits for the virtual clock instead, which moves from 100
  // to 101.
  ReleaseTimeSlice();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(BiosTickCount(), 101);
  // The device is a local, so it must leave the service list before it is destroyed.
  UnregisterServicedDevice(&device);
}

TEST_F(DeliveryTest, WaitingWithInterruptsDisabledAborts) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing in
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        InterruptGuard guard;
        ReleaseTimeSlice();
      },
      "ReleaseTimeSlice with interrupts disabled");
}

TEST(InterruptVectorTest, GetSetAndDefaultHandlerAcknowledges) {
  ResetInterruptControllers(0x00, 0x00);
  // The slave's vectors start at 0x70, so IRQ 11 is its input 3 and arrives at vector 0x73.
  const uint8_t vector = kSlaveVectorBase + 3;  // IRQ 11, nobody's
  EXPECT_EQ(GetInterruptVector(vector), DefaultInterruptAddress());
  const FarAddress mine = RegisterInterruptEntry(Handler);
  // Registering the same function again returns the same address instead of using up another
  // entry.
  EXPECT_EQ(RegisterInterruptEntry(Handler), mine);
  SetInterruptVector(0x0B, mine);
  EXPECT_EQ(GetInterruptVector(0x0B), mine);
  SetInterruptVector(0x0B, DefaultInterruptAddress());
  const uint32_t source = AllocateIrqSource();
  {
    InterruptGuard guard;
    SetIrqLevel(11, source, true);
    SetIrqLevel(11, source, false);
  }
  // Served and acknowledged on both controllers: nothing left in service.
  EXPECT_EQ(MasterPicRegisters().isr, 0);
  EXPECT_EQ(SlavePicRegisters().isr, 0);
  EXPECT_EQ(SlavePicRegisters().irr, 0);
  ResetInterruptControllers();
}

}  // namespace
}  // namespace talvern::platform
