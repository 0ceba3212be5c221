#pragma once
// Alt-B and Alt-T: a BREAK of about a quarter second, and DTR dropped or
// raised. A line that does not carry the signal (TCP, a child process) says
// so on the message row instead.
#include <cstdint>

namespace talvern {

inline constexpr uint16_t kBreakMilliseconds = 250;

void SendBreakCommand();
void ToggleDtrCommand();

}  // namespace talvern
