#include "platform/support/exit_chain.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>


namespace talvern::platform {
namespace {

constexpr int kMaxProcedures = 32;
std::array<std::atomic<ExitProcedure>, kMaxProcedures> procedures{};
std::atomic<int> procedure_count{0};
std::atomic<bool> ran{false};
std::atomic<ExitProcedure> exit_epilogue{nullptr};
std::once_flag hooks_installed;

// Asynchronous signals are handled on a thread of their own: the handler
// only writes the signal number to a pipe, so no procedure runs inside a
// handler that interrupted arbitrary code.
int signal_pipe[2] = {-1, -1};

constexpr int kAsyncSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Faults cannot wait for another thread: the chain runs in the handler, on
// the faulting thread, as a last effort before the default action.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What was installed before us, so the signal ends the program the way it
// would have (a terminal restore installed earlier still runs).
struct sigaction previous_actions[NSIG];

void Reraise(int signal_number) {
  struct sigaction action = previous_actions[signal_number];
  const bool ignored = !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
  if (ignored) {
    action = {};
    action.sa_handler = SIG_DFL;
  }
  sigaction(signal_number, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal_number);
  // The earlier handler returned: end with the default action.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  _exit(128 + signal_number);
}

void AsyncSignalHandler(int signal_number) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal_number);
  if (write(signal_pipe[1], &number, 1) != 1) {
    // No way to hand it over: die at once rather than ignore it.
    Reraise(signal_number);
  }
  errno = saved;
}

void FaultHandler(int signal_number) {
  RunExitProcedures();
  Reraise(signal_number);
}

void SignalWatcher() {
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = read(signal_pipe[0], &number, 1);
    if (n == 1) {
      RunExitProcedures();
      Reraise(number);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void AtExit() { RunExitProcedures(); }

void InstallHooks() {
  std::atexit(AtExit);
  if (pipe(signal_pipe) == 0) {
    std::thread(SignalWatcher).detach();
    for (int signal_number : kAsyncSignals) {
      sigaction(signal_number, nullptr, &previous_actions[signal_number]);
      struct sigaction action {};
      action.sa_handler = AsyncSignalHandler;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(signal_number, &action, nullptr);
    }
  }
  for (int signal_number : kFaultSignals) {
    sigaction(signal_number, nullptr, &previous_actions[signal_number]);
    struct sigaction action {};
    action.sa_handler = FaultHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

void AddExitProcedure(ExitProcedure procedure) {
  std::call_once(hooks_installed, InstallHooks);
  const int index = procedure_count.load(std::memory_order_acquire);
  if (index >= kMaxProcedures) std::abort();
  procedures[index].store(procedure, std::memory_order_release);
  procedure_count.store(index + 1, std::memory_order_release);
}

void RunExitProcedures() {
  if (ran.exchange(true, std::memory_order_acq_rel)) return;
  for (int i = procedure_count.load(std::memory_order_acquire) - 1; i >= 0; --i) {
    if (ExitProcedure procedure = procedures[i].load(std::memory_order_acquire)) procedure();
  }
  if (ExitProcedure epilogue = exit_epilogue.load(std::memory_order_acquire)) epilogue();
}

void SetExitEpilogue(ExitProcedure epilogue) { exit_epilogue.store(epilogue, std::memory_order_release); }

bool ExitProceduresRan() { return ran.load(std::memory_order_acquire); }

void FatalExit(int code) {
  RunExitProcedures();
  std::_Exit(code);
}

}  // namespace talvern::platform
