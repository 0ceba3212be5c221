#pragma once
// A new pseudo-terminal pair with the slave in raw mode, the state a peer
// finds when it opens the slave. The master's termios is never touched
// afterwards: it is the slave's, and belongs to whoever runs there.
#include <string>

namespace talvern::platform {

struct PseudoTerminal {
  int master = -1;  // non-blocking
  int slave = -1;
  std::string slave_path;
};

// Both descriptors close-on-exec. False with the reason in `error`.
bool OpenPseudoTerminal(PseudoTerminal& pty, std::string& error);
void ClosePseudoTerminal(PseudoTerminal& pty);
// The modes a login terminal starts in (`stty sane`): echo, canonical
// input, CR to NL on input, NL to CR NL on output, the usual control keys.
void SetLoginModes(int slave);

}  // namespace talvern::platform
