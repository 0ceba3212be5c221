#pragma once
// The BIOS tick count (18.2 Hz, back to 0 at midnight) and the DOS idle call.
// Everything that waits reads time through the current TickSource, so tests
// can run against a virtual clock instead of the host's.
#include <cstdint>

namespace talvern::platform {

inline constexpr int32_t kTicksPerDay = 1573040;

class TickSource {
 public:
  virtual ~TickSource() = default;
  // Ticks since midnight, 0 .. kTicksPerDay - 1.
  virtual int32_t Ticks() = 0;
  // The release-time-slice call: returns when a wake-up has been signalled
  // since the last return (sticky), or the next tick has begun.
  virtual void IdleUntilWakeOrTick() = 0;
  // Pause without spinning.
  virtual void SleepMilliseconds(uint32_t ms) = 0;
  // A wake-up: an interrupt has run or a key has arrived.
  virtual void SignalWake() = 0;
};

// Input the host clock's idle call may wait for itself: the waiting thread
// then takes the bytes in at once, instead of hearing of them from the
// thread that would otherwise have read them.
class IdleInput {
 public:
  virtual ~IdleInput() = default;
  // The descriptor to wait on for input now, or -1 for none.
  virtual int IdleReadDescriptor() = 0;
  // The wait on it has ended; when `ready`, takes what is there.
  virtual void IdleReadEnd(bool ready) = 0;
};
inline constexpr int kMaxIdleInputs = 4;
// False when kMaxIdleInputs are registered already (the input still works,
// only without the shortcut).
bool AddIdleInput(IdleInput* input);
// Returns once no idle call uses `input` any more.
void RemoveIdleInput(IdleInput* input);

// The host clock: ticks = floor(seconds * 1193182 / 65536) of CLOCK_MONOTONIC
// plus the local time since midnight taken once, modulo a day.
TickSource& HostTickSource();

TickSource& CurrentTickSource();
// Installs `source` (nullptr restores the host clock). Not thread-safe:
// install before anything else runs.
void SetTickSource(TickSource* source);

inline int32_t BiosTickCount() { return CurrentTickSource().Ticks(); }
// Delivers pending interrupts, then idles until a wake-up or the next tick.
// Must not be called with interrupts disabled.
void ReleaseTimeSlice();
inline void SignalWake() { CurrentTickSource().SignalWake(); }
void HostSleepMilliseconds(uint32_t ms);

// The emulated CPU's part of every wait, installed by the CPU: `what` names
// the wait for the interrupt-flag check; `deliver` asks for pending
// interrupts to run first (the release-time-slice call).
using WaitEntryHook = void (*)(const char* what, bool deliver);
void SetWaitEntryHook(WaitEntryHook hook);

// Hooks around the idle call, for the emulated PC: `before` runs on the
// waiting thread before it blocks (e.g. to deliver pending interrupts).
using IdleHook = void (*)();
void SetIdleHook(IdleHook before);
IdleHook CurrentIdleHook();

// Hooks that run before every wait on the host clock, on the waiting
// thread: the screen is brought up to date there. An idle call is short and
// frequent while data streams; a pause (a delay, a key read) may be long.
// A short fixed list; adding the same hook twice keeps one. False when full.
enum class WaitKind : uint8_t { Idle, Pause };
using WaitHook = void (*)(WaitKind kind);
bool AddWaitHook(WaitHook hook);
void RemoveWaitHook(WaitHook hook);
void RunWaitHooks(WaitKind kind);

}  // namespace talvern::platform
