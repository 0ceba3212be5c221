/*
 * Creates a pseudo-terminal pair, sets the slave's modes and closes both ends. The master must be
 * granted and unlocked before the slave can be opened by name. A failed step closes whatever is
 * open by then, so the caller gets either both descriptors or none.
 */
#include "platform/lines/pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvern::platform {

bool OpenPseudoTerminal(PseudoTerminal& pty, std::string& error) {
  pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
    // The text is built before the close, which may change errno.
    error = std::string("pty: ") + std::strerror(errno);
    ClosePseudoTerminal(pty);
    return false;
  }
  char name[128];
  if (ptsname_r(pty.master, name, sizeof name) != 0) {
    error = std::string("pty: ") + std::strerror(errno);
    ClosePseudoTerminal(pty);
    return false;
  }
  pty.slave_path = name;
  pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.slave < 0) {
    error = pty.slave_path + ": " + std::strerror(errno);
    ClosePseudoTerminal(pty);
    return false;
  }
  termios t{};
  if (tcgetattr(pty.slave, &t) == 0) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // A blocking read waits for one byte and then returns without a timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(pty.slave, TCSANOW, &t);
  }
  return true;
}

void SetLoginModes(int slave) {
  termios t{};
  if (tcgetattr(slave, &t) != 0) return;
  t.c_iflag = BRKINT | ICRNL | IXON | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  // Only the speed bits survive; the other flag words are replaced whole, which undoes raw mode.
  t.c_cflag = (t.c_cflag & (CBAUD | CBAUDEX)) | CS8 | CREAD | HUPCL;
  t.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
  const struct {
    int index;
    cc_t value;
  } keys[] = {{VINTR, 0x03}, {VQUIT, 0x1C}, {VERASE, 0x7F}, {VKILL, 0x15}, {VEOF, 0x04},
              {VSTART, 0x11}, {VSTOP, 0x13}, {VSUSP, 0x1A}, {VREPRINT, 0x12}, {VWERASE, 0x17},
              {VLNEXT, 0x16}, {VDISCARD, 0x0F}, {VEOL, 0}, {VEOL2, 0}, {VMIN, 1}, {VTIME, 0}};
  for (const auto& k : keys) t.c_cc[k.index] = k.value;
  tcsetattr(slave, TCSANOW, &t);
}

void ClosePseudoTerminal(PseudoTerminal& pty) {
  if (pty.slave >= 0) close(pty.slave);
  if (pty.master >= 0) close(pty.master);
  // The -1 makes a second call do nothing, so a reused descriptor number is not closed by mistake.
  pty.slave = pty.master = -1;
}

}  // namespace talvern::platform
