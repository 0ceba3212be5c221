/*
 * Builds the UART port by placement new in static storage, destroying an earlier one first, so
 * each successful open returns the same address.
 */
#include "app/terminal_port.h"

#include <new>

namespace talvern {
namespace {

alignas(TerminalPort) unsigned char port_storage[sizeof(TerminalPort)];
TerminalPort* live_port = nullptr;

}  // namespace

CommPort* OpenUartTerminalPort(const TerminalPortSettings& s) {
  CloseUartTerminalPort(live_port);
  live_port = new (port_storage) TerminalPort(s.PortNumber, s.Baud, s.Parity, s.DataBits, s.StopBits, s.InSize,
                                              s.OutSize, s.PortOptions);
  if (live_port->IsOpen()) return live_port;
  // The close that follows could change LastStatus, so the reason for the failed open is carried
  // across it.
  const ErrorCode why = LastStatus;
  CloseUartTerminalPort(live_port);
  LastStatus = why;
  return nullptr;
}

void CloseUartTerminalPort(CommPort* port) {
  if (live_port == nullptr || port != live_port) return;
  live_port->~TerminalPort();
  live_port = nullptr;
}

}  // namespace talvern
