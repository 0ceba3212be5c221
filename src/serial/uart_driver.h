#pragma once
// The UART driver: programs an 8250/16450/16550 through its I/O ports, hooks
// its interrupt and moves bytes between the UART and the two ring buffers of
// a PortRecord. Every routine taking a record expects an open one.
#include <cstdint>
#include <string_view>

#include "platform/pc/uart_registers.h"
#include "serial/comm_port.h"
#include "serial/line_rate.h"
#include "serial/port_record.h"

namespace talvern::uart {

inline constexpr int kPortCount = 8;      // COM1 .. COM8
inline constexpr int kInterruptSlots = 4;  // at most four UART ports open

// Indexed by port number; changeable (UartSetAddress, tests).
extern uint16_t PortBaseTable[kPortCount];
extern uint8_t PortIrqTable[kPortCount];
extern uint8_t PortVectorTable[kPortCount];

// Where opening looks for COM3/COM4: 0 the PS/2 pair, 1 the AT pair, 2 the
// PS/2 pair on a PS/2 machine else the AT pair, 3 whatever the table holds.
extern uint8_t Com34AddressMode;
inline constexpr uint16_t kPs2Com3Base = 0x3220;
inline constexpr uint16_t kPs2Com4Base = 0x3228;
inline constexpr uint16_t kAtCom3Base = 0x3E8;
inline constexpr uint16_t kAtCom4Base = 0x2E8;

inline constexpr uint16_t kMinBufferSize = 10;
inline constexpr uint16_t kMaxBufferSize = 65521;

enum : uint8_t { kNoUart = 0, k8250B = 1, k8250A16450 = 2, k16550 = 3, k16550A = 4 };
std::string_view UartKindName(uint8_t kind);

// Interrupt controllers.
namespace pic {
inline constexpr uint16_t kMasterCommand = 0x20;
inline constexpr uint16_t kMasterMask = 0x21;
inline constexpr uint16_t kSlaveCommand = 0xA0;
inline constexpr uint16_t kSlaveMask = 0xA1;
inline constexpr uint8_t kEndOfInterrupt = 0x20;
inline constexpr uint8_t kCascadeBit = 0x04;
}  // namespace pic

// Registers the driver's routines in the DeviceLayer table and its four
// interrupt entry points; idempotent (opening does it when nobody has).
void InitUartDriver();

// Opening and closing. LastStatus says how it went; `record` is null on
// failure (8900 bad port number, 8901 bad size, 8 no memory, 8906 no UART,
// 2900 no slot; UartOpen also 18903/18904 for bad line settings).
void UartOpenKeepLine(PortRecord*& record, uint8_t port_number, uint16_t in_size, uint16_t out_size);
void UartOpen(PortRecord*& record, uint8_t port_number, int32_t baud, uint8_t parity, uint8_t data_bits,
              uint8_t stop_bits, uint16_t in_size, uint16_t out_size, PortOptions options);
void UartClose(PortRecord*& record);
// Each non-zero argument replaces the port's table entry.
void UartSetAddress(uint8_t port_number, uint16_t base, uint8_t irq, uint8_t vector);

uint8_t UartKind(uint16_t base, bool test_presence);
void SetUartFifo(uint16_t base, bool enable, uint8_t trigger_level);
// The receive trigger level the program runs a 16550A's FIFO at.
inline constexpr uint8_t kFifoTriggerLevel = 8;
void TakeUartSnapshot(uint16_t base, UartSnapshot& snapshot);
void ApplyUartSnapshot(uint16_t base, const UartSnapshot& snapshot);

// The CommPort operations from ConfigureLine to ReportError.
void ConfigureLine(PortRecord* r, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits);
void QueryLine(PortRecord* r, int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
               bool from_hardware);
void SetControlLines(PortRecord* r, bool dtr, bool rts);
void QueryControlLines(PortRecord* r, bool& dtr, bool& rts);
void ReadChar(PortRecord* r, uint8_t& c);
void PeekAhead(PortRecord* r, uint8_t& c, uint16_t position);
void WriteChar(PortRecord* r, uint8_t c);
// Drops every byte not yet sent: the output ring, and with the 16550A's
// FIFO on the transmit FIFO too (which hands the reset on to the line).
void ClearTransmitter(PortRecord* r);
void KickTransmitter(PortRecord* r);
bool HasInput(PortRecord* r);
bool CanWrite(PortRecord* r);
void SendBreakSignal(PortRecord* r);
// The break bit of the line control register, on until turned off; the
// bytes queued before it go out first.
void HoldBreak(PortRecord* r, bool on);
// Puts bytes back in front of the input ring (in their order); false when
// they do not fit.
bool ReturnInput(PortRecord* r, const uint8_t* bytes, uint16_t count);
void ArmPort(PortRecord* r, bool install_vector);
void DisarmPort(PortRecord* r, bool restore_vector);
void SaveUart(PortRecord* r, UartSnapshot& snapshot);
void RestoreUart(PortRecord* r, const UartSnapshot& snapshot);
void ReportError(PortRecord* r, ErrorCode code);

// Sends the byte at OutTail unless flow control holds it. Interrupts must be
// disabled (the interrupt service, or KickTransmitter's own section).
void TransmitNext(PortRecord* r);
// The load itself, from `count` bytes waiting, given a line status value
// read since THR was last written (its THRE bit spares the wait): up to
// `burst` bytes, 16 filling the 16550A's transmit FIFO at a THRE interrupt.
// Returns how many it loaded, for the caller to take off OutCount.
inline constexpr int kTxFifoBurst = 16;
uint16_t LoadTransmitter(PortRecord* r, uint16_t count, uint8_t line_status_read, int burst);

// True when a line error or a lost byte waits to be reported with the next
// byte taken.
bool InputErrorPending(const PortRecord* r);
// Takes the `n` oldest buffered bytes (at most InCount) into `dst`, then
// lets a stopped remote sender resume as ReadChar would.
void TakeInput(PortRecord* r, uint8_t* dst, uint16_t n);

// Lets a stopped remote sender resume once the input has drained below
// ResumeMark (ReadChar, ClearInput and the direct block read).
void ReleaseRemoteSender(PortRecord* r);

// The body the four interrupt entry points run for their record.
void ServiceInterrupt(PortRecord* r);

}  // namespace talvern::uart
