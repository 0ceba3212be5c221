#pragma once
// What a program on the far side of a line is told about the terminal it
// talks to: the terminal type of the emulation in use (TERM of an exec:
// child, a telnet terminal-type answer) and the terminal window's size (the
// child's pty size, a telnet window-size answer). The application keeps it
// current; lines read it from any thread.
#include <string>
#include <string_view>

namespace talvern::platform {

struct TerminalIdentity {
  std::string type = "ansi";
  int columns = 80;
  int rows = 21;
};

TerminalIdentity CurrentTerminalIdentity();
void SetTerminalType(std::string_view type);

}  // namespace talvern::platform
