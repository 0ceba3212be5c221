#pragma once
// Running talvern-xfer and the real peers through linesim, for the interop
// tests: each run in its own directory, with a time-out linesim enforces.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "testing/shell_command.h"
#include "transfer_test_support.h"

namespace talvern::testing {

inline std::string Binary(const std::string& name) { return std::string(TALVERN_BINARY_DIR) + "/" + name; }

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The programs of `names` that are not installed, each followed by a space.
inline std::string MissingPrograms(std::initializer_list<const char*> names) {
  std::string missing;
  for (const char* name : names) {
    if (!HaveProgram(name)) missing.append(name).append(" ");
  }
  return missing;
}

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace talvern::testing

// Peers a test cannot do without. Under CI (CI=true) a missing one fails
// the test, so a green run has really spoken to them; a developer's run
// skips it with a message.
#define TALVERN_REQUIRE_PROGRAMS(...)                                                         \
  do {                                                                                       \
    const std::string missing_programs = ::talvern::testing::MissingPrograms({__VA_ARGS__}); \
    if (!missing_programs.empty()) {                                                         \
      if (::talvern::testing::UnderCi()) {                                                   \
        FAIL() << missing_programs << "must be installed under CI";                          \
      } else {                                                                               \
        GTEST_SKIP() << missing_programs << "not installed";                                 \
      }                                                                                      \
    }                                                                                        \
  } while (0)

namespace talvern::testing {

// talvern-xfer on its standard input and output, run from `dir`, its
// messages appended to `log`.
inline std::string Xfer(const std::string& dir, const std::string& args, const std::string& log) {
  return "cd " + Quote(dir) + " && exec " + Quote(Binary("talvern-xfer")) + " " + args + " 2>>" + Quote(log);
}

// An lrzsz program (or any command) run from `dir`, messages to `log`.
inline std::string Peer(const std::string& dir, const std::string& command, const std::string& log) {
  return "cd " + Quote(dir) + " && exec " + command + " 2>>" + Quote(log);
}

struct LineResult {
  int status = -1;  // linesim's: 0 when both peers exited 0
  std::string log;  // both peers' messages and linesim's summary
};

// Peers are linesim peer specs' commands: "exec:" puts one on a pty of its
// own (a pty bridge between the two), "socket:" on a socket. lrzsz flushes
// its terminal as it exits, and the kernel throws away what of its last
// reply the pty has not yet handed to the master, however fast that is
// read: through a bridge nobody learns that rx took the end of the file, so
// the sends to rx that must pass every time run it on our own exec: line,
// which sees its exit status.
inline LineResult RunLine(const TempDir& tmp, const std::string& a, const std::string& b,
                          const std::string& options = "", int timeout_s = 120) {
  const std::string log = tmp / "line.log";
  const std::string cmd = Quote(Binary("linesim")) + " --timeout " + std::to_string(timeout_s) + " --grace 20 " +
                          options + " " + Quote(a) + " " + Quote(b) + " 2>>" + Quote(log);
  const int rc = std::system(cmd.c_str());
  LineResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  r.log = ReadFile(log);
  return r;
}

struct XferResult {
  int status = -1;  // talvern-xfer's exit status
  double seconds = 0;
  std::string log;  // its messages (and the peer's, which reach the log
                    // only when not on the line)
};

// talvern-xfer run from `dir` with the peer on its own exec: line, as a
// user runs it; `timeout_s` bounds a run that hangs.
inline XferResult RunXferOnExec(const TempDir& tmp, const std::string& dir, const std::string& args,
                                const std::string& peer, int timeout_s = 120) {
  const std::string log = tmp / "xfer.log";
  const std::string cmd = "cd " + Quote(dir) + " && timeout -s KILL " + std::to_string(timeout_s) + " " +
                          Quote(Binary("talvern-xfer")) + " " + args + " --line " + Quote("exec:" + peer) +
                          " </dev/null >/dev/null 2>>" + Quote(log);
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  XferResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  r.log = ReadFile(log);
  return r;
}

inline std::string Make(const TempDir& tmp, const std::string& sub) {
  const std::string d = tmp / sub;
  ::mkdir(d.c_str(), 0755);
  return d;
}

inline time_t MtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtime;
}

}  // namespace talvern::testing
