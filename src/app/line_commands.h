#pragma once
// Alt-B and Alt-T: a BREAK of about a quarter second, and DTR dropped or
// raised. A line that does not carry the signal (TCP, a child process) says
// so on the message row instead. Alt-O opens the line again: a program is
// run again, a connection made again.
#include <cstdint>

namespace talvern {

inline constexpr uint16_t kBreakMilliseconds = 250;

void SendBreakCommand();
void ToggleDtrCommand();
void ReopenLineCommand();
// A key typed while the line's far end is gone is not sent; the message row
// says why and what brings it back. True when that was so.
bool RefuseKeyOnEndedLine();

}  // namespace talvern
