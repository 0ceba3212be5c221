#pragma once
// How interrupts reach the CPU. Devices whose far side runs on other threads
// (host lines) never touch their registers from there: they note the event,
// call RequestInterruptService(), and take it in ServiceLine() with the CPU
// lock held. Pending device events and controller requests are handled
// inline when a thread's flag goes from disabled to enabled, at the
// release-time-slice call, and by the one dispatcher thread when it runs.
#include <cstdint>

namespace talvern::platform {

class ServicedDevice {
 public:
  virtual ~ServicedDevice() = default;
  // Takes the events noted since the last call; runs with the CPU lock held.
  virtual void ServiceLine() = 0;
  // The program has begun a wait (after RequestWaitNotice); CPU lock held.
  virtual void ProgramWaits() {}
};

// At most kMaxServicedDevices at a time.
inline constexpr int kMaxServicedDevices = 32;
void RegisterServicedDevice(ServicedDevice* device);
void UnregisterServicedDevice(ServicedDevice* device);

// Safe from any thread, also with the CPU lock held and from inside a line
// call made by the device itself. Wakes the dispatcher (or the idle call);
// while the dispatcher runs and the CPU is free, serves on the calling
// thread instead (taking the lock without waiting for it).
void RequestInterruptService();

// Asks for one ProgramWaits call to every device when a thread next waits on
// the host clock (any thread; the lock may be held).
void RequestWaitNotice();

// Asks for a service after a short while even if nothing else happens (a
// transmit FIFO the program filled, left to empty later); any thread. A
// no-op without the dispatcher.
void RequestLaterService();

// With the CPU lock held: which locked section this is (each taking of the
// lock starts a new one; the service at its release is still the same), and
// whether an interrupt handler is running.
uint64_t CurrentLockedSection();
bool InInterruptHandler();

// Takes pending device events and runs every deliverable interrupt on the
// calling thread. Call with interrupts enabled; a no-op while disabled.
void DeliverPendingInterrupts();

// The dispatcher thread delivers interrupts while the main thread runs,
// blocks on a key or idles. Without it (the deterministic harness), delivery
// happens only at flag restores and at the idle call.
void StartInterruptDispatcher();
void StopInterruptDispatcher();
bool InterruptDispatcherRunning();

// Interrupts delivered so far (each vector call counts once).
uint64_t DeliveredInterruptCount();

}  // namespace talvern::platform
