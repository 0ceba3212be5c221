#pragma once
// The PC's eight COM ports: a UART model at each address the driver looks
// at, each behind a host line. A port's line opens on first access (or on
// OpenComLine), so unused ports cost nothing; a port whose line cannot be
// opened has no UART there (reads 0xFF) and keeps the reason.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/lines/host_line.h"
#include "platform/pc/uart16550.h"

namespace talvern::platform {

inline constexpr int kComPortCount = 8;

struct ComPortAddress {
  uint16_t base;
  uint8_t irq;
};

// COM1 0x3F8/4, COM2 0x2F8/3, COM3/COM4 at the PS/2 pair 0x3220/4 and
// 0x3228/3, COM5-COM8 at 0x4220, 0x4228, 0x5220, 0x5228 on IRQ 3.
ComPortAddress ComPortPlacement(int port);

// Places the COM ports on the I/O bus; idempotent, and done at start-up
// when this unit is linked in.
void InstallComPorts();

// The host line COM `port` (0-7) opens: defaults to $TALVERN_COM1..8, else
// "modem". Closes the port's current UART; the new line opens lazily.
void SetComLine(int port, std::string line_name);
std::string ComLineName(int port);
// Puts `line` behind the port at once; nullptr leaves no UART there.
void AttachComLine(int port, std::unique_ptr<HostLine> line,
                   UartModelKind kind = UartModelKind::k16550A);
// Opens the port's line now, outside the CPU lock; false when it cannot be
// opened (the reason in ComLineError).
bool OpenComLine(int port);
// Why the port's line could not be opened; empty when it could (or has not
// been tried).
std::string ComLineError(int port);
// The UART kind the port gets when its line next opens.
void SetComUartKind(int port, UartModelKind kind);

// The port's UART and line while open, else nullptr. For tests and status;
// the pointers stay valid until the port's line is replaced.
Uart16550* ComUart(int port);
HostLine* ComHostLine(int port);

// Every port back to its default line name, unopened (for tests).
void ResetComPorts();

// How named lines are opened (OpenHostLine unless a test says otherwise).
using HostLineOpener = std::unique_ptr<HostLine> (*)(std::string_view name, std::string& error);
void SetHostLineOpener(HostLineOpener opener);

}  // namespace talvern::platform
