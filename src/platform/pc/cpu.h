#pragma once
// The processor's interrupt flag. "Interrupts disabled" is a CPU lock owned by
// one thread; sections save the flag, disable, and restore the saved flag, so
// they nest. Interrupt handlers run holding the lock.
namespace talvern::platform {

// The previous flag: true when interrupts were enabled for the caller.
using CpuFlags = bool;

namespace cpu_detail {
// Whether this thread holds the CPU lock; read inline on every port access.
extern thread_local constinit bool holds_cpu_lock;
CpuFlags TakeCpuLock();
void ReleaseCpuLock();
}  // namespace cpu_detail

// Takes the CPU lock unless the calling thread already holds it.
inline CpuFlags SaveFlagsAndDisable() {
  if (cpu_detail::holds_cpu_lock) return false;
  return cpu_detail::TakeCpuLock();
}
// Releases the lock only when `saved` had interrupts enabled; pending
// interrupts are delivered at that moment.
inline void RestoreFlags(CpuFlags saved) {
  if (saved && cpu_detail::holds_cpu_lock) cpu_detail::ReleaseCpuLock();
}
// True when the calling thread holds the CPU lock.
inline bool InterruptsDisabled() { return cpu_detail::holds_cpu_lock; }
// Aborts with `what` when the calling thread has interrupts disabled: no wait,
// key read, file I/O or callback may run inside such a section.
void AssertInterruptsEnabled(const char* what);

// Disables interrupts for a scope.
class InterruptGuard {
 public:
  InterruptGuard() : saved_(SaveFlagsAndDisable()) {}
  ~InterruptGuard() { RestoreFlags(saved_); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  CpuFlags saved_;
};

}  // namespace talvern::platform
