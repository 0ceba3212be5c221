#pragma once
// The run-time's exit-procedure chain. Procedures run once, newest first, on
// every end of the program: a normal exit (atexit), a fatal exit, or a fatal
// signal. Afterwards the platform stops its threads.
namespace talvern::platform {

using ExitProcedure = void (*)();

// Installs `procedure` ahead of the earlier ones; the first call also hooks
// atexit, the ending signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT: handled on a
// watcher thread) and the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT:
// handled on the faulting thread); each re-raises after the chain ran.
void AddExitProcedure(ExitProcedure procedure);
// Runs the chain now (at most once per program), then stops the platform's
// threads. Later calls do nothing.
void RunExitProcedures();
// Runs after the chain: the emulated PC stops its threads there.
void SetExitEpilogue(ExitProcedure epilogue);
// True once the chain has run.
bool ExitProceduresRan();

// A fatal exit: runs the chain, then ends the program with `code` without
// running static destructors.
[[noreturn]] void FatalExit(int code);

}  // namespace talvern::platform
