#include "platform/pc/cpu.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/support/bios_ticks.h"
#include "platform/support/exit_chain.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/interrupt_vectors.h"
#include "platform/pc/pic8259.h"

namespace talvern::platform {

namespace cpu_detail {
thread_local constinit bool holds_cpu_lock = false;
}  // namespace cpu_detail

namespace {

using cpu_detail::holds_cpu_lock;

std::mutex cpu_lock;

// Set by anything that may have made an interrupt pending; cleared by the
// thread that services it, under the CPU lock.
std::atomic<bool> service_requested{false};
std::atomic<uint64_t> delivered{0};
// While the dispatcher runs, delivery is asynchronous: any thread may serve.
std::atomic<bool> asynchronous_delivery{false};
// Some device wants to hear when the program next waits.
std::atomic<bool> wait_notice_wanted{false};
// Some device wants a service after a while (RequestLaterService).
std::atomic<bool> later_service_wanted{false};
// How long such a service may wait: about a 16-byte FIFO's time at 115200.
constexpr auto kLaterService = std::chrono::milliseconds(1);
// Both under the CPU lock.
uint64_t locked_section = 0;
int handler_depth = 0;

std::array<std::atomic<ServicedDevice*>, kMaxServicedDevices> devices{};
// One past the highest slot in use, so the common case looks at a few.
std::atomic<int> device_limit{0};

void TakeLock() {
  cpu_lock.lock();
  holds_cpu_lock = true;
  ++locked_section;
}

// A later service asked for under the lock: the dispatcher hears of it when
// the lock is free, so that it does not wake only to wait for the lock.
bool later_notice_owed = false;  // under the CPU lock
void NotifyDispatcherLater();

void DropLock() {
  holds_cpu_lock = false;
  const bool owed = later_notice_owed;
  later_notice_owed = false;
  cpu_lock.unlock();
  if (owed) NotifyDispatcherLater();
}

// With the lock held: device events first (they may raise a request), then
// one interrupt at a time until nothing is deliverable. An interrupt is taken
// off the controller by its acknowledge, under the lock, so it runs once.
void ServiceMachine() {
  // One wake-up per run: a waiter looks at the state only after the lock is
  // released, so a signal per interrupt would only cost.
  bool any = false;
  for (;;) {
    service_requested.store(false, std::memory_order_relaxed);
    const int limit = device_limit.load(std::memory_order_relaxed);
    for (int i = 0; i < limit; ++i) {
      if (ServicedDevice* device = devices[i].load(std::memory_order_acquire)) device->ServiceLine();
    }
    const int vector = AcknowledgeInterrupt();
    if (vector < 0) {
      if (!service_requested.load(std::memory_order_relaxed)) break;
      continue;
    }
    delivered.fetch_add(1, std::memory_order_relaxed);
    ++handler_depth;
    CallInterruptVector(static_cast<uint8_t>(vector));
    --handler_depth;
    any = true;
  }
  if (any) SignalWake();
}

// What devices asked to have done when the program next waits.
void RunWaitNotices() {
  // Again while the notices' own interrupts ask for one (a transmit FIFO
  // emptied here, then the end of the driver's output).
  while (wait_notice_wanted.load(std::memory_order_relaxed) && wait_notice_wanted.exchange(false)) {
    InterruptGuard guard;
    const int limit = device_limit.load(std::memory_order_relaxed);
    for (int i = 0; i < limit; ++i) {
      if (ServicedDevice* device = devices[i].load(std::memory_order_acquire)) device->ProgramWaits();
    }
  }
}

bool ServiceWanted() {
  return service_requested.load(std::memory_order_acquire) || InterruptRequested();
}

class Dispatcher {
 public:
  void Start() {
    std::lock_guard guard(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    asynchronous_delivery.store(true);
  }

  void Stop() {
    std::thread worker;
    {
      std::lock_guard guard(mutex_);
      if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
      stop_ = true;
      worker = std::move(thread_);
      asynchronous_delivery.store(false);
    }
    wake_.notify_all();
    // A fatal end inside a disabled section: the dispatcher may be waiting
    // for the lock this thread holds, so leave it to die with the process.
    if (holds_cpu_lock) {
      worker.detach();
      return;
    }
    worker.join();
  }

  bool Running() {
    std::lock_guard guard(mutex_);
    return thread_.joinable();
  }

  void Notify() {
    // Taking the mutex orders the flag before the dispatcher's predicate check.
    { std::lock_guard guard(mutex_); }
    wake_.notify_one();
  }

  // Called when later_service_wanted was set: only a dispatcher asleep for
  // good needs waking, one in its short wait serves it anyway. Both sides
  // write one flag and then read the other, so no mutex is needed to see
  // that it is awake; one going to sleep finds the flag set.
  void NotifyLater() {
    if (!asleep_.load(std::memory_order_seq_cst)) return;
    Notify();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    bool linger = false;
    for (;;) {
      if (linger) {
        // Output that keeps coming asks for the next later service within a
        // while of the last: found at the while's end it costs the asker no
        // wake-up, and it was asked for no longer ago than it may wait.
        linger = false;
        wake_.wait_for(lock, kLaterService,
                       [this] { return stop_ || service_requested.load(std::memory_order_acquire); });
        if (later_service_wanted.load(std::memory_order_seq_cst) && later_due_ == Clock::time_point{}) {
          later_due_ = Clock::now();
        }
      }
      asleep_.store(true, std::memory_order_seq_cst);
      wake_.wait(lock, [this] {
        return stop_ || service_requested.load(std::memory_order_acquire) ||
               later_service_wanted.load(std::memory_order_seq_cst);
      });
      asleep_.store(false, std::memory_order_relaxed);
      if (stop_) return;
      const bool later_wanted = later_service_wanted.load(std::memory_order_acquire);
      if (later_wanted && later_due_ == Clock::time_point{}) later_due_ = Clock::now() + kLaterService;
      // Found late (after a while of waiting) it is due already, and a wait
      // with its time gone would still sleep for the timer's slack.
      if (later_wanted && !service_requested.load(std::memory_order_acquire) && Clock::now() < later_due_) {
        // Requests that come meanwhile are served at once; the later
        // service still comes at its time.
        wake_.wait_until(lock, later_due_,
                         [this] { return stop_ || service_requested.load(std::memory_order_acquire); });
        if (stop_) return;
      }
      const bool later = later_wanted && Clock::now() >= later_due_;
      if (later) {
        // Cleared before the service looks: a request made after it looked
        // sets the flag again.
        later_service_wanted.store(false, std::memory_order_seq_cst);
        later_due_ = {};
        linger = true;
      }
      lock.unlock();
      // A program that has not waited for that long gets what its wait
      // would have done (the end of its output run) all the same.
      if (later) RunWaitNotices();
      // A later round usually finds that the program's wait did it all;
      // the lock is then the program's, and taking it would only stall it.
      if (ServiceWanted()) {
        TakeLock();
        ServiceMachine();
        DropLock();
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stop_ = false;
  std::atomic<bool> asleep_{false};  // waiting without a time limit; not while lingering
  using Clock = std::chrono::steady_clock;
  Clock::time_point later_due_{};  // when the later service wanted is due
};

// Never destroyed: the exit chain stops it before static destruction.
Dispatcher& TheDispatcher() {
  static Dispatcher* dispatcher = new Dispatcher;
  return *dispatcher;
}

void NotifyDispatcherLater() {
  if (asynchronous_delivery.load(std::memory_order_relaxed)) TheDispatcher().NotifyLater();
}

}  // namespace

CpuFlags cpu_detail::TakeCpuLock() {
  TakeLock();
  return true;
}

void cpu_detail::ReleaseCpuLock() {
  if (ServiceWanted()) ServiceMachine();
  DropLock();
}

void AssertInterruptsEnabled(const char* what) {
  if (!holds_cpu_lock) return;
  std::fprintf(stderr, "talvern: %s with interrupts disabled\n", what);
  std::abort();
}

namespace {

// Every wait on the host clock passes here: waiting with interrupts disabled
// would hang the machine, and the idle call runs what is pending first.
void EnterWait(const char* what, bool deliver) {
  AssertInterruptsEnabled(what);
  RunWaitNotices();
  if (deliver) DeliverPendingInterrupts();
}

const bool wait_entry_installed = (SetWaitEntryHook(&EnterWait), true);

}  // namespace

void RegisterServicedDevice(ServicedDevice* device) {
  InterruptGuard guard;
  for (auto& slot : devices) {
    if (slot.load(std::memory_order_relaxed) == device) return;
  }
  for (int i = 0; i < kMaxServicedDevices; ++i) {
    if (devices[i].load(std::memory_order_relaxed) == nullptr) {
      devices[i].store(device, std::memory_order_release);
      if (i >= device_limit.load(std::memory_order_relaxed)) device_limit.store(i + 1, std::memory_order_relaxed);
      service_requested.store(true, std::memory_order_relaxed);
      return;
    }
  }
  std::fprintf(stderr, "talvern: too many emulated devices\n");
  std::abort();
}

void UnregisterServicedDevice(ServicedDevice* device) {
  InterruptGuard guard;
  for (auto& slot : devices) {
    if (slot.load(std::memory_order_relaxed) == device) slot.store(nullptr, std::memory_order_release);
  }
}

void RequestInterruptService() {
  // A lock holder services at its restore; anyone else must wake a servicer.
  if (holds_cpu_lock) {
    service_requested.store(true, std::memory_order_release);
    return;
  }
  if (service_requested.exchange(true, std::memory_order_acq_rel)) return;
  // Or serve it here when the CPU is free: a line's thread then moves its
  // bytes without waking the dispatcher and the program in turn. Never
  // waits, so a line may call this from its notifications.
  if (asynchronous_delivery.load(std::memory_order_relaxed) && cpu_lock.try_lock()) {
    holds_cpu_lock = true;
    ++locked_section;
    ServiceMachine();
    DropLock();
    return;
  }
  TheDispatcher().Notify();
  SignalWake();
}

void RequestWaitNotice() { wait_notice_wanted.store(true, std::memory_order_relaxed); }

void RequestLaterService() {
  if (later_service_wanted.load(std::memory_order_relaxed) || later_service_wanted.exchange(true)) return;
  if (holds_cpu_lock) {
    later_notice_owed = true;
  } else {
    NotifyDispatcherLater();
  }
}

uint64_t CurrentLockedSection() { return locked_section; }
bool InInterruptHandler() { return handler_depth > 0; }

void DeliverPendingInterrupts() {
  // Every request is served by whoever holds the lock when it is made or
  // next restores, so with both hints clear there is nothing to do.
  if (holds_cpu_lock || !ServiceWanted()) return;
  TakeLock();
  if (ServiceWanted()) ServiceMachine();
  DropLock();
}

void StartInterruptDispatcher() {
  SetExitEpilogue(&StopInterruptDispatcher);
  TheDispatcher().Start();
}
void StopInterruptDispatcher() { TheDispatcher().Stop(); }
bool InterruptDispatcherRunning() { return TheDispatcher().Running(); }

uint64_t DeliveredInterruptCount() { return delivered.load(std::memory_order_relaxed); }

}  // namespace talvern::platform
