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

tcflag_t RateCode(int32_t baud) {
  struct Code {
    int32_t baud;
    tcflag_t code;
  };
  static constexpr Code kCodes[] = {
      {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Code& c : kCodes) {
    if (c.baud == baud) return c.code;
  }
  return BOTHER;
}

void ApplyLineSettings(termios2& t, const LineSettings& s) {
  t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  // A rate with a code of its own is set by the code, so whoever reads the
  // termios the old way (stty, a program on the far side of a pty) sees it.
  const tcflag_t code = RateCode(s.baud);
  t.c_cflag |= code | (code << IBSHIFT);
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
