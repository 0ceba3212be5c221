#pragma once
// The PC's two 8259A interrupt controllers, cascaded on master IR2: edge-
// triggered requests, mask, in-service bits, fully nested priority (IR0
// highest) and non-specific EOI. Mapped at 0x20/0x21 and 0xA0/0xA1 from
// start-up. All state changes run with the CPU lock held.
#include <cstdint>

namespace talvern::platform {

inline constexpr uint16_t kMasterPicCommand = 0x20;
inline constexpr uint16_t kMasterPicMask = 0x21;
inline constexpr uint16_t kSlavePicCommand = 0xA0;
inline constexpr uint16_t kSlavePicMask = 0xA1;
inline constexpr uint8_t kNonSpecificEoi = 0x20;
inline constexpr uint8_t kMasterVectorBase = 0x08;
inline constexpr uint8_t kSlaveVectorBase = 0x70;
inline constexpr uint8_t kCascadeIrq = 2;
// What the BIOS leaves masked: everything but the timer and keyboard.
inline constexpr uint8_t kBootMasterMask = 0xFC;
inline constexpr uint8_t kBootSlaveMask = 0xFF;

// A device's interrupt output onto IRQ 0-15. Several devices may share an
// IRQ (their outputs are ORed); `source` is a bit that tells them apart.
void SetIrqLevel(uint8_t irq, uint32_t source, bool level);
// A fresh source bit for SetIrqLevel.
uint32_t AllocateIrqSource();

// The CPU's interrupt acknowledge: the vector of the highest deliverable
// request, now in service; -1 when none.
int AcknowledgeInterrupt();
// The master's INT output; may be read without the lock as a hint.
bool InterruptRequested();

// Back to the boot state (no requests, nothing in service), for tests.
void ResetInterruptControllers(uint8_t master_mask = kBootMasterMask, uint8_t slave_mask = kBootSlaveMask);

struct PicRegisters {
  uint8_t irr;
  uint8_t imr;
  uint8_t isr;
};
PicRegisters MasterPicRegisters();
PicRegisters SlavePicRegisters();

}  // namespace talvern::platform
