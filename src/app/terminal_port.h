#pragma once
// TerminalUart's class: the UART port, opened and closed in one static place
// so the modem's reference to it stays valid across reopenings.
#include "app/terminal_line.h"
#include "serial/uart_comm_port.h"

namespace talvern {

class TerminalPort final : public UartCommPort {
 public:
  using UartCommPort::UartCommPort;
};

// The opener and closer of TerminalLine for the real port.
CommPort* OpenUartTerminalPort(const TerminalPortSettings& settings);
void CloseUartTerminalPort(CommPort* port);

}  // namespace talvern
