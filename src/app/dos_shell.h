#pragma once
// Alt-D: a command shell with the host terminal as it was before TALVERN
// started; the serial line stays open meanwhile, so it is not hung up.
#include <string>

namespace talvern {

void DosShellCommand();

// COMSPEC, else SHELL, else /bin/sh.
std::string ShellProgram();

// Runs `program` with no arguments and waits for it; the terminal's
// interrupt and quit keys reach only the shell meanwhile.
void RunShellProgram(const std::string& program);

}  // namespace talvern
