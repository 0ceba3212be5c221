// "exec:COMMAND": /bin/sh -c COMMAND on a new pty that is its controlling
// terminal and its standard input, output and error (peers such as kermit
// and lrzsz insist on a tty), set up as a login would: sane modes, the
// terminal window's size and the TERM of the emulation in use. Carrier is
// the child: it drops when the child ends, after what it wrote last has
// been read. We keep the slave open, so that output is still there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/lines/host_line_kinds.h"
#include "platform/lines/pseudo_terminal.h"
#include "platform/lines/pumped_line.h"
#include "platform/support/terminal_identity.h"

namespace talvern::platform {
namespace {

constexpr int kTermGraceMs = 500;

extern "C" char** environ;

// Ours with the emulation's TERM in place of the host terminal's name.
std::vector<std::string> ChildEnvironment(const TerminalIdentity& terminal) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  }
  env.emplace_back("TERM=" + terminal.type);
  return env;
}

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return "the program was ended by signal " + std::to_string(WTERMSIG(status));
  return "the program ended with status " + std::to_string(WEXITSTATUS(status));
}

int OpenPidDescriptor(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

class ExecLine final : public PumpedLine {
 public:
  ExecLine(std::string description, const PseudoTerminal& pty, pid_t pid, int pidfd)
      : PumpedLine(std::move(description), kNoModemLines | line_signal::kDcd),
        pty_(pty),
        pid_(pid),
        pidfd_(pidfd) {}

  ~ExecLine() override {
    StopPump();
    if (pid_ > 0) EndChild();
    if (pidfd_ >= 0) close(pidfd_);
    ClosePseudoTerminal(pty_);
  }

  bool Start(std::string& error) {
    // Packet mode tells when the child empties its input: lrzsz does so right
    // after each reply, and a sender must wait for that before it answers.
    int on = 1;
    if (ioctl(pty_.master, TIOCPKT, &on) == 0) pump_.SetPacketInput(true);
    pump_.Attach(pty_.master, pty_.master);
    pump_.SetAuxDescriptor(pidfd_);
    return pump_.Start(error);
  }

 protected:
  void PumpAuxReady() override {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return;
    succeeded_.store(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = -1;
    pump_.SetAuxDescriptor(-1);
    pump_.SetDiscardOutput(true);
    SetEndReason(ExitText(status));  // before the carrier: whoever sees it drop can say why
    SetCarrier(false);
  }
  bool EndedWithSuccess() const override { return succeeded_.load(); }
  std::optional<bool> FarInputFlushed() const override {
    if (!pump_.PacketInput()) return std::nullopt;
    return pump_.FarInputFlushed();
  }
  bool FarEndEnded() const override { return !EndReason().empty(); }
  // In canonical mode the count stops at the last complete line. Our slave
  // keeps what a child that ended did not read; what came after its end was
  // thrown away unread.
  std::optional<std::size_t> FarUnread() const override {
    int n = 0;
    if (ioctl(pty_.slave, FIONREAD, &n) != 0 || n < 0) n = 0;
    return static_cast<std::size_t>(n) + pump_.ThrownAway();
  }
  void PumpHangup() override {
    pump_.SetDiscardOutput(true);
    SetCarrier(false);
  }

 private:
  // Hang up on the child's session, then insist.
  void EndChild() {
    kill(-pid_, SIGHUP);
    kill(pid_, SIGHUP);
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || poll(&p, 1, kTermGraceMs) <= 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
    }
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  PseudoTerminal pty_;
  pid_t pid_;
  int pidfd_;
  std::atomic<bool> succeeded_{false};
};

}  // namespace

std::unique_ptr<HostLine> OpenExecLine(std::string_view command, std::string& error) {
  if (command.empty()) {
    error = "exec: no command given";
    return nullptr;
  }
  PseudoTerminal pty;
  if (!OpenPseudoTerminal(pty, error)) return nullptr;
  SetLoginModes(pty.slave);
  const TerminalIdentity terminal = CurrentTerminalIdentity();
  winsize size{};
  size.ws_col = static_cast<unsigned short>(terminal.columns);
  size.ws_row = static_cast<unsigned short>(terminal.rows);
  ioctl(pty.slave, TIOCSWINSZ, &size);
  const std::string cmd(command);
  // Everything the child needs is ready before fork: after it, only
  // async-signal-safe calls.
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  const std::vector<std::string> env = ChildEnvironment(terminal);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("exec: fork: ") + std::strerror(errno);
    ClosePseudoTerminal(pty);
    return nullptr;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
      signal(sig, SIG_DFL);
    // Nothing of ours beyond the standard three reaches the command.
    syscall(SYS_close_range, 3U, ~0U, 1U << 2 /* CLOSE_RANGE_CLOEXEC */);
    setsid();
    ioctl(pty.slave, TIOCSCTTY, 0);
    dup2(pty.slave, STDIN_FILENO);
    dup2(pty.slave, STDOUT_FILENO);
    dup2(pty.slave, STDERR_FILENO);
    execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  const int pidfd = OpenPidDescriptor(pid);
  auto line = std::make_unique<ExecLine>("exec " + cmd + " on " + pty.slave_path, pty, pid, pidfd);
  if (pidfd < 0) {
    error = std::string("exec: pidfd_open: ") + std::strerror(errno);
    return nullptr;
  }
  if (!line->Start(error)) return nullptr;
  return line;
}

}  // namespace talvern::platform
