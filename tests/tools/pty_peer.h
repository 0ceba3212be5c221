#pragma once
// A test peer on a pty of its own, as the line tools run them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace talvern::tools {

struct PtyPeer {
  pid_t pid = -1;
  int master = -1;  // ours, non-blocking
  int slave = -1;   // held here too, so output written just before an exit can still be read
};

// Runs `command` under /bin/sh on the slave side of a fresh pty, its
// controlling terminal, raw and 8-bit clean before it starts. Its standard
// error stays ours.
inline bool SpawnOnPty(const std::string& command, PtyPeer& peer) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
  const char* slave_name = ::ptsname(master);
  if (!slave_name) return false;
  const std::string slave_path = slave_name;
  // Raw before the fork: bytes the other peer sends while this child is
  // still starting would otherwise meet a cooked line, and a ^C among them
  // would kill it.
  const int held = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (held < 0) return false;
  termios t{};
  ::tcgetattr(held, &t);
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(held, TCSANOW, &t);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slave_path.c_str(), O_RDWR);
    if (slave < 0) _exit(127);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    if (slave > 2) ::close(slave);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  peer.pid = pid;
  peer.master = master;
  peer.slave = held;
  return true;
}

}  // namespace talvern::tools
