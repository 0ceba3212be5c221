/*
 * Edits a termios2 in place without touching the device: one function sets the raw modes, the
 * other the rate and framing, and c_cflag bits that neither names keep their incoming values.
 */
#include "platform/lines/serial_termios.h"

namespace talvern::platform {

void MakeRawSerial(termios2& t) {
  t.c_iflag = INPCK | PARMRK;  // marks for bad characters and breaks, 0xFF doubled
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag &= ~tcflag_t(CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void ApplyLineSettings(termios2& t, const LineSettings& s) {
  // The old rate and framing bits go first, because the lines below only OR new ones in. BOTHER
  // makes the kernel take the rate as a plain number from c_ospeed and c_ispeed.
  t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ospeed = t.c_ispeed = speed_t(s.baud);
  switch (s.data_bits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  if (s.stop_bits >= 2) t.c_cflag |= CSTOPB;
  switch (s.parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;  // mark
    case 4: t.c_cflag |= PARENB | CMSPAR; break;           // space
    default: break;
  }
}

}  // namespace talvern::platform
