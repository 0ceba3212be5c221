/*
 * Emulates the PC's pair of cascaded interrupt controllers. Devices drive lines through
 * SetIrqLevel, which latches rising edges as requests; Controllers::Update then feeds the slave's
 * output into the master and stores the master's in intr. AcknowledgeInterrupt moves the winning
 * request into service and returns its vector, and an EOI arriving through Write lets lower levels
 * out again. SetIrqLevel and AcknowledgeInterrupt take no guard themselves, so their callers must
 * already hold the CPU lock.
 */
#include "platform/pc/pic8259.h"

#include <array>
#include <atomic>
#include <bit>

#include "platform/pc/cpu.h"
#include "platform/pc/io_bus.h"

namespace talvern::platform {
namespace {

namespace command {
// Bits of a command-port byte. Write tests kIcw1 first, then kOcw3, and takes what is left as
// OCW2, so the low bits mean something different in each.
inline constexpr uint8_t kIcw1 = 0x10;
inline constexpr uint8_t kIcw1NeedsIcw4 = 0x01;
inline constexpr uint8_t kIcw1Single = 0x02;
inline constexpr uint8_t kOcw3 = 0x08;
inline constexpr uint8_t kOcw3ReadRegister = 0x02;
inline constexpr uint8_t kOcw3ReadIsr = 0x01;
inline constexpr uint8_t kOcw2Kind = 0xE0;
inline constexpr uint8_t kOcw2SpecificEoi = 0x60;
}  // namespace command

class Pic8259 final : public IoDevice {
 public:
  explicit Pic8259(uint8_t vector_base) : vector_base_(vector_base) {}

  void Reset(uint8_t mask) {
    irr_ = 0;
    isr_ = 0;
    imr_ = mask;
    levels_ = 0;
    read_isr_ = false;
    init_step_ = 0;
  }

  uint8_t Read(uint16_t offset) override {
    if (offset & 1) return imr_;
    return read_isr_ ? isr_ : irr_;
  }

  void Write(uint16_t offset, uint8_t value) override;
  IoEntries Entries() override { return DirectIoEntries<Pic8259>(); }

  // Only a rising edge latches a request; true when it set a request bit
  // that was clear.
  bool SetInput(int line, bool level) {
    const uint8_t bit = static_cast<uint8_t>(1u << line);
    const bool latched = level && !(levels_ & bit) && !(irr_ & bit);
    if (level && !(levels_ & bit)) irr_ |= bit;
    levels_ = level ? (levels_ | bit) : (levels_ & ~bit);
    return latched;
  }

  // Fully nested: a request goes out only above every level in service.
  int HighestRequest() const {
    const unsigned pending = static_cast<uint8_t>(irr_ & ~imr_);
    if (pending == 0) return -1;
    const int line = std::countr_zero(pending);
    const int serving = isr_ ? std::countr_zero(static_cast<unsigned>(isr_)) : 8;
    return line < serving ? line : -1;
  }

  void Accept(int line) {
    const uint8_t bit = static_cast<uint8_t>(1u << line);
    irr_ &= ~bit;
    isr_ |= bit;
  }

  // Lines still driven after a reset are high without a new request.
  void SetLevelsQuietly(uint8_t levels) { levels_ = levels; }

  uint8_t vector_base() const { return vector_base_; }
  PicRegisters registers() const { return {irr_, imr_, isr_}; }

 private:
  // Ends the highest priority level in service: isr_ 0x0A becomes 0x08.
  void EndOfInterrupt() {
    for (int line = 0; line < 8; ++line) {
      const uint8_t bit = static_cast<uint8_t>(1u << line);
      if (isr_ & bit) {
        isr_ &= ~bit;
        return;
      }
    }
  }

  uint8_t vector_base_;
  uint8_t irr_ = 0;
  uint8_t imr_ = 0;
  uint8_t isr_ = 0;
  // Last input levels, kept so that SetInput can tell a rising edge from a line that simply stays
  // high.
  uint8_t levels_ = 0;
  bool read_isr_ = false;
  // Initialisation words still expected after ICW1: 2 = ICW2, 3 = ICW3, 4 = ICW4.
  int init_step_ = 0;
  bool single_ = false;
  bool needs_icw4_ = false;
};

struct Controllers {
  Pic8259 master{kMasterVectorBase};
  Pic8259 slave{kSlaveVectorBase};
  // Per IRQ, the source bits now driving it; the line is high while the word is nonzero. Resets
  // leave it alone.
  std::array<uint32_t, 16> sources{};
  std::atomic<bool> intr{false};

  Controllers() {
    master.Reset(kBootMasterMask);
    slave.Reset(kBootSlaveMask);
    MapIoPorts(kMasterPicCommand, 2, &master);
    MapIoPorts(kSlavePicCommand, 2, &slave);
  }

  // The slave's INT output drives master IR2; the master's INT is the CPU's.
  void Update() {
    // The slave goes first because the master's result depends on IR2. Accepting a slave request
    // drops this level, so the slave's next one makes a fresh edge.
    master.SetInput(kCascadeIrq, slave.HighestRequest() >= 0);
    intr.store(master.HighestRequest() >= 0, std::memory_order_relaxed);
  }
};

Controllers& Pics() {
  // Never destroyed, so a device torn down at exit can still lower its line.
  static Controllers* controllers = new Controllers;
  return *controllers;
}

// The controllers are on the bus from start-up.
const bool installed = (Pics(), true);

void Pic8259::Write(uint16_t offset, uint8_t value) {
  if (offset & 1) {
    switch (init_step_) {
      case 2:
        vector_base_ = value & 0xF8;
        // ICW1 0x11 leads through steps 2, 3, 4 and back to 0; 0x13 skips step 3.
        init_step_ = single_ ? (needs_icw4_ ? 4 : 0) : 3;
        break;
      case 3:
        init_step_ = needs_icw4_ ? 4 : 0;
        break;
      case 4:
        init_step_ = 0;
        break;
      default:
        imr_ = value;
        break;
    }
  } else if (value & command::kIcw1) {
    irr_ = 0;
    isr_ = 0;
    imr_ = 0;
    // A line next reported high now counts as a new edge.
    levels_ = 0;
    read_isr_ = false;
    single_ = (value & command::kIcw1Single) != 0;
    needs_icw4_ = (value & command::kIcw1NeedsIcw4) != 0;
    init_step_ = 2;
  } else if (value & command::kOcw3) {
    if (value & command::kOcw3ReadRegister) read_isr_ = (value & command::kOcw3ReadIsr) != 0;
  } else if ((value & command::kOcw2Kind) == kNonSpecificEoi) {
    EndOfInterrupt();
  } else if ((value & command::kOcw2Kind) == command::kOcw2SpecificEoi) {
    // 0x63 ends level 3, whatever else is in service.
    isr_ &= static_cast<uint8_t>(~(1u << (value & 7)));
  }
  Pics().Update();
}

}  // namespace

void SetIrqLevel(uint8_t irq, uint32_t source, bool level) {
  if (irq > 15) return;
  Controllers& pics = Pics();
  uint32_t& sources = pics.sources[irq];
  // With sources 3, dropping source 1 leaves 2, so the shared line stays high.
  sources = level ? (sources | source) : (sources & ~source);
  // Without a new request nothing the outputs depend on has changed (a
  // falling edge only lowers the level), so the outputs stand.
  const bool latched = irq < 8 ? pics.master.SetInput(irq, sources != 0) : pics.slave.SetInput(irq - 8, sources != 0);
  if (latched) pics.Update();
}

uint32_t AllocateIrqSource() {
  static std::atomic<uint32_t> next{0};
  // Bits repeat from the 33rd call on.
  return 1u << (next.fetch_add(1, std::memory_order_relaxed) % 32);
}

int AcknowledgeInterrupt() {
  Controllers& pics = Pics();
  const int line = pics.master.HighestRequest();
  if (line < 0) return -1;
  pics.master.Accept(line);
  int vector = pics.master.vector_base() + line;
  // IR2 stands for the slave, whose base and line replace the master's. Unless the request was
  // spurious, both controllers now have a level in service and each needs its own EOI.
  if (line == kCascadeIrq) {
    const int slave_line = pics.slave.HighestRequest();
    // A request that vanished before the acknowledge reads as IR7 (spurious).
    if (slave_line >= 0) pics.slave.Accept(slave_line);
    vector = pics.slave.vector_base() + (slave_line >= 0 ? slave_line : 7);
  }
  pics.Update();
  return vector;
}

bool InterruptRequested() { return Pics().intr.load(std::memory_order_relaxed); }

void ResetInterruptControllers(uint8_t master_mask, uint8_t slave_mask) {
  InterruptGuard guard;
  Controllers& pics = Pics();
  pics.master.Reset(master_mask);
  pics.slave.Reset(slave_mask);
  // Rebuilt from sources, so a device that reports its line high again after the reset raises no
  // false edge.
  uint8_t master_levels = 0;
  uint8_t slave_levels = 0;
  for (int irq = 0; irq < 16; ++irq) {
    if (pics.sources[irq] == 0) continue;
    if (irq < 8) {
      master_levels |= static_cast<uint8_t>(1u << irq);
    } else {
      slave_levels |= static_cast<uint8_t>(1u << (irq - 8));
    }
  }
  pics.master.SetLevelsQuietly(master_levels);
  pics.slave.SetLevelsQuietly(slave_levels);
  pics.Update();
}

PicRegisters MasterPicRegisters() {
  InterruptGuard guard;
  return Pics().master.registers();
}

PicRegisters SlavePicRegisters() {
  InterruptGuard guard;
  return Pics().slave.registers();
}

}  // namespace talvern::platform
