#pragma once
// TerminalUart: the application's one serial port, closed and reopened in
// place by the settings commands. What opens a port is given by the owner (a
// UART port in the program, an in-memory port in tests); the flow-control
// bookkeeping of the terminal port lives here, on top of any CommPort.
#include <cstdint>
#include <functional>

#include "serial/comm_port.h"

namespace talvern {

inline constexpr uint16_t kTerminalInputSize = 4096;
inline constexpr uint16_t kTerminalOutputSize = 2048;

struct TerminalPortSettings {
  uint8_t PortNumber = 0;
  int32_t Baud = 2400;
  uint8_t Parity = 0;
  uint8_t DataBits = 8;
  uint8_t StopBits = 1;
  uint16_t InSize = kTerminalInputSize;
  uint16_t OutSize = kTerminalOutputSize;
  uint16_t HardwareFlowOption = 0;
  uint8_t SoftwareFlowOption = 0;
  uint16_t PortOptions = 0x0077;
};

class TerminalLine {
 public:
  // Constructs the port for `settings` (port number, line, buffer sizes and
  // option word); null when it did not open, the reason in LastStatus.
  using Opener = std::function<CommPort*(const TerminalPortSettings& settings)>;
  // Closes and destroys what the opener returned.
  using Closer = std::function<void(CommPort* port)>;

  TerminalLine(Opener open, Closer close) : open_(std::move(open)), close_(std::move(close)) {}
  ~TerminalLine() { CloseTerminalPort(); }
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;

  // Opens the port, then sets hardware and software flow from the settings.
  // False when the port did not open.
  bool OpenTerminalPort(const TerminalPortSettings& settings);
  void CloseTerminalPort();
  bool IsOpen() const { return port_ != nullptr; }
  CommPort& Port() { return *port_; }
  CommPort* PortOrNull() { return port_; }

  // 0 turns flow off; otherwise the marks are 80% and 20% of the input
  // buffer. Errors are reported by the port itself.
  void SetHardwareFlow(uint16_t option);
  // There is no software flow control.
  void SetSoftwareFlow(uint8_t) {}
  void BufferSizes(uint16_t& in_size, uint16_t& out_size) const;
  void FlowSettings(uint16_t& hardware, uint16_t& options, uint8_t& software) const;
  // Everything needed to open the same port again: stored line settings,
  // buffer sizes and flow settings.
  TerminalPortSettings CurrentSettings();

  uint16_t HardwareFlowOption = 0;
  uint8_t SoftwareFlowOption = 0;  // never written

 private:
  Opener open_;
  Closer close_;
  CommPort* port_ = nullptr;
};

}  // namespace talvern
