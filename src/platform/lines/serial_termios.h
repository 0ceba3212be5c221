#pragma once
// How a serial device's termios2 is set: raw, 8-bit clean, no kernel flow
// control, marks for bad characters, and the UART's rate and framing.
// Include only where <termios.h> is not: the two clash.
#include <asm/termbits.h>

#include "platform/lines/host_line.h"

namespace talvern::platform {

void MakeRawSerial(termios2& t);
void ApplyLineSettings(termios2& t, const LineSettings& settings);
// The Bnnn code of a rate that has one, else BOTHER.
tcflag_t RateCode(int32_t baud);

}  // namespace talvern::platform
