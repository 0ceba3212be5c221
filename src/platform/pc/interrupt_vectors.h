#pragma once
// The real-mode interrupt vector table: 256 far addresses with the DOS
// get/set vector services. Handlers are registered as entry points and stand
// in the table by their (made-up) far address.
#include <cstdint>

namespace talvern::platform {

using InterruptEntry = void (*)();
using FarAddress = uint32_t;

// A far address that calls `entry` when its vector is raised.
FarAddress RegisterInterruptEntry(InterruptEntry entry);
// DOS 21h/35h and 21h/25h.
FarAddress GetInterruptVector(uint8_t vector);
void SetInterruptVector(uint8_t vector, FarAddress address);

}  // namespace talvern::platform

namespace talvern::platform {

// Runs the entry that `vector` points at, as the CPU does for an interrupt;
// the caller holds the CPU lock. An address no entry was registered for runs
// the default handler.
void CallInterruptVector(uint8_t vector);
// The vector being served (for the default handler), -1 outside a call.
int CurrentInterruptVector();
// The default handler's address: it only acknowledges the controllers.
FarAddress DefaultInterruptAddress();

}  // namespace talvern::platform
