#pragma once
// The concrete port: constructing one opens a COM port through the UART
// driver, destroying it closes the port. The application derives its own
// terminal port from it.
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "serial/comm_port.h"

namespace talvern {

class UartCommPort : public CommPort {
 public:
  // Opens the port with UartOpen. When that fails the object holds no port
  // (IsOpen() false) and LastStatus says why (8900, 8901, 8, 8906, 2900,
  // 18903, 18904); use OpenUartPort to get no object at all in that case.
  UartCommPort(uint8_t port_number, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits,
               uint16_t in_size, uint16_t out_size, PortOptions options);
  ~UartCommPort() override;

  bool IsOpen() const { return Record != nullptr; }

  void ConfigureLine(int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) override;
  void QueryLine(int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
                 bool from_hardware) override;
  void SetControlLines(bool dtr, bool rts) override;
  void QueryControlLines(bool& dtr, bool& rts) override;
  void ReadChar(uint8_t& c) override;
  void PeekAhead(uint8_t& c, uint16_t position) override;
  void WriteChar(uint8_t c) override;
  void KickTransmitter() override;
  bool HasInput() override;
  bool CanWrite() override;
  void SendBreakSignal() override;
  void ArmPort(bool install_vector) override;
  void DisarmPort(bool restore_vector) override;
  void SaveUart(UartSnapshot& snapshot) override;
  void RestoreUart(const UartSnapshot& snapshot) override;
  void ReportError(ErrorCode code) override;

  // Takes the buffered bytes at once while no line error or lost byte waits
  // to be reported; otherwise, and on the edges, the character path.
  void ReadBlock(uint8_t* block, uint16_t count, uint16_t& received, const CharSet& delimiters) override;
  void ReadBlockDirect(uint8_t* block, uint16_t count, uint16_t& received, const CharSet& delimiters) override;
  void WriteBlockDirect(const uint8_t* block, uint16_t count, uint16_t& written) override;
  uint16_t InputCount() override;
  uint16_t InputRoom() override;
  uint16_t OutputCount() override;
  uint16_t OutputRoom() override;
  void ClearInput() override;
  void ClearOutput() override;
  void EnableHardwareFlow(uint16_t full_mark, uint16_t resume_mark, uint8_t options) override;
  void DisableHardwareFlow() override;
  uint8_t HardwareFlowStatus() override;
  uint8_t ModemControlBits() override;
  uint8_t ModemStatusBits(uint8_t keep_mask) override;
  uint8_t LineControlBits() override;
  uint8_t LineStatusBits() override;
  void HoldBreak(bool on) override;
  bool ReturnInput(const uint8_t* bytes, uint16_t count) override;
  bool FarEndSucceeded() override;
  bool FarEndEnded() override;
  std::optional<bool> FarInputFlushed() override;
};

// Constructs a Port (UartCommPort or a class derived from it) and yields it
// only when the port opened; otherwise nullptr with the reason in LastStatus.
template <typename Port = UartCommPort, typename... Args>
std::unique_ptr<Port> OpenUartPort(Args&&... args) {
  std::unique_ptr<Port> port(new (std::nothrow) Port(std::forward<Args>(args)...));
  if (!port) {
    LastStatus = ecode::kInsufficientMemory;
    return nullptr;
  }
  if (!port->IsOpen()) {
    const ErrorCode why = LastStatus;
    port.reset();
    LastStatus = why;
    return nullptr;
  }
  return port;
}

}  // namespace talvern
