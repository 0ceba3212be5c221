#pragma once
// What the serial layer keeps independent of any one port: the device-layer
// routine table a driver fills, the table of open ports, the exit clean-up
// that closes them all, port names and the PS/2 check.
#include <cstdint>

#include "platform/support/fixed_string.h"
#include "serial/comm_port.h"
#include "serial/port_record.h"

namespace talvern {

// The routines of a low-level driver, in their fixed order. Until a driver
// registers, every entry but ReportError is a placeholder that sets
// LastStatus to 8905 (HasInput and CanWrite also answer false).
struct DeviceLayerTable {
  void (*OpenPort)(PortRecord*& record, uint8_t port_number, int32_t baud, uint8_t parity,
                   uint8_t data_bits, uint8_t stop_bits, uint16_t in_size, uint16_t out_size,
                   PortOptions options);
  void (*OpenPortKeepLine)(PortRecord*& record, uint8_t port_number, uint16_t in_size, uint16_t out_size);
  void (*ClosePort)(PortRecord*& record);
  void (*SetLine)(PortRecord* r, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits);
  void (*QueryLine)(PortRecord* r, int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
                    bool from_hardware);
  void (*SetControlLines)(PortRecord* r, bool dtr, bool rts);
  void (*QueryControlLines)(PortRecord* r, bool& dtr, bool& rts);
  void (*ReadChar)(PortRecord* r, uint8_t& c);
  void (*PeekAhead)(PortRecord* r, uint8_t& c, uint16_t position);
  void (*WriteChar)(PortRecord* r, uint8_t c);
  void (*KickTransmitter)(PortRecord* r);
  bool (*HasInput)(PortRecord* r);
  bool (*CanWrite)(PortRecord* r);
  void (*SendBreakSignal)(PortRecord* r);
  void (*ArmPort)(PortRecord* r, bool install_vector);
  void (*DisarmPort)(PortRecord* r, bool restore_vector);
  void (*SaveUart)(PortRecord* r, UartSnapshot& snapshot);
  void (*RestoreUart)(PortRecord* r, const UartSnapshot& snapshot);
  void (*ReportError)(PortRecord* r, ErrorCode code);
  void (*SetAddress)(uint8_t port_number, uint16_t base, uint8_t irq, uint8_t vector);
};
extern DeviceLayerTable DeviceLayer;
// Puts the placeholders in every entry (ReportError: none).
void InstallDeviceLayerPlaceholders();

// Entries 1..32 of the system's table live at [0]..[31]; each is null or an
// open port's record. Written by the driver with interrupts disabled.
inline constexpr int kOpenPortEntries = 32;
extern PortRecord* OpenPortTable[kOpenPortEntries];

// Placeholders, an empty port table and the exit procedure that closes every
// open port; idempotent. The driver's initialisation runs it first.
void InitPortRegistry();

// Closes every port still in OpenPortTable through its CloseRoutine. Runs
// once at the end of the program; callable by hand (tests).
void CloseAllOpenPorts();

// "COM1" for 0.
FixedString<7> PortName(uint8_t port_number);

bool IsPs2Machine();

}  // namespace talvern
