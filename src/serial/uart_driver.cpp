#include "serial/uart_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_vectors.h"
#include "platform/pc/io_bus.h"
#include "serial/port_registry.h"

namespace talvern::uart {

using platform::In;
using platform::InterruptGuard;
using platform::Out;
using platform::UartPorts;
namespace uart_fcr = platform::uart_fcr;
namespace uart_ier = platform::uart_ier;
namespace uart_iir = platform::uart_iir;
namespace uart_lcr = platform::uart_lcr;
namespace uart_lsr = platform::uart_lsr;
namespace uart_mcr = platform::uart_mcr;
namespace uart_msr = platform::uart_msr;
namespace uart_reg = platform::uart_reg;

// The three tables are indexed by the 0-based port number, so COM1 is entry 0. Opening rewrites
// the base of entries 2 and 3 according to Com34AddressMode, and UartSetAddress can change each
// entry.
uint16_t PortBaseTable[kPortCount] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220, 0x4228, 0x5220, 0x5228};
uint8_t PortIrqTable[kPortCount] = {4, 3, 4, 3, 3, 3, 3, 3};
// For IRQ 0 to 7 the vector is the IRQ plus 8: IRQ 4 gives 0x0C and IRQ 3 gives 0x0B. Nothing
// derives one table from the other, so a changed IRQ needs its vector set as well.
uint8_t PortVectorTable[kPortCount] = {0x0C, 0x0B, 0x0C, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};
// 0 picks the PS/2 bases, 1 the AT bases, 2 decides by IsPs2Machine at each opening, and other
// values leave the base in PortBaseTable as it is.
uint8_t Com34AddressMode = 2;

namespace {

constexpr uint8_t kLineErrorBits = uart_lsr::kOverrun | uart_lsr::kParity |
                                   uart_lsr::kFraming | uart_lsr::kBreak;
// Reading the modem status register clears its delta bits in the UART, so these three are carried
// over in the image from one interrupt to the next.
constexpr uint8_t kStickyModemDeltas = uart_msr::kDeltaCts | uart_msr::kDeltaDsr | uart_msr::kDeltaDcd;

// Everything but the transmitter, as armed; and with it, while sending.
constexpr uint8_t kIerArmed = uart_ier::kReceivedData | uart_ier::kLineStatus | uart_ier::kModemStatus;
constexpr uint8_t kIerArmedTx = kIerArmed | uart_ier::kTransmitEmpty;

// The bytes each FIFO trigger setting of FCR bits 6-7 stands for.
constexpr uint8_t kTriggerBytes[4] = {1, 4, 8, 14};

// Line control for parity none, odd, even, mark, space.
constexpr uint8_t kParityBits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};
constexpr int32_t kMaxBaud = 115200;  // divisor 1
constexpr int32_t kMinBaud = kLowestBaud;

// A rate the divisor gives exactly goes there; any other through the rate
// latch (divisor 1 behind it).
bool NeedsRateLatch(int32_t baud) { return baud > kMaxBaud || kMaxBaud % baud != 0; }

void WriteRateLatch(const UartPorts& uart, uint32_t rate) {
  uart.Out(uart_reg::kLineControl, platform::kRateLatchAccess);
  for (uint16_t i = 0; i < 4; ++i) {
    uart.Out(static_cast<uint16_t>(platform::kRateLatchOffset + i), static_cast<uint8_t>(rate >> (8 * i)));
  }
}

uint32_t ReadRateLatch(const UartPorts& uart) {
  uart.Out(uart_reg::kLineControl, platform::kRateLatchAccess);
  uint32_t rate = 0;
  for (uint16_t i = 0; i < 4; ++i) rate |= uint32_t{uart.In(static_cast<uint16_t>(platform::kRateLatchOffset + i))} << (8 * i);
  return rate;
}

// Slot k (0-based) serves OpenPortTable[k]; entry points are registered once.
bool slot_in_use[kInterruptSlots] = {};
// Filled by InitUartDriver. Both opening and ArmPort take the vector target from here, using
// InterruptSlot - 1 as the index.
platform::FarAddress slot_entry[kInterruptSlots] = {};
bool driver_ready = false;

// An interrupt entry receives no argument, so each slot gets its own instance and the template
// number tells it which record to serve.
template <int Slot>
void InterruptEntry() {
  PortRecord* r = OpenPortTable[Slot];
  if (r != nullptr) {
    ServiceInterrupt(r);
    return;
  }
  // A stray request: acknowledge it so the controller is not left blocked.
  Out(pic::kSlaveCommand, pic::kEndOfInterrupt);
  Out(pic::kMasterCommand, pic::kEndOfInterrupt);
}

// Builds the register view afresh from the record, so it follows whatever Base the record holds.
inline UartPorts Uart(const PortRecord* r) { return UartPorts(r->Base); }

// Error bits seen by a status poll would otherwise be lost: reading LSR
// clears them in the UART.
inline uint8_t PollLineStatus(PortRecord* r) {
  const uint8_t lsr = Uart(r).In(uart_reg::kLineStatus);
  if (lsr & kLineErrorBits) {
    r->LineStatus.fetch_or(lsr & kLineErrorBits, std::memory_order_relaxed);
    if (lsr & uart_lsr::kBreak) r->BreakReceived.store(true, std::memory_order_relaxed);
  }
  return lsr;
}

// ORs a line status value into the image; skips the atomic when it would
// change nothing (the status bits of a healthy line stay set).
inline void AccumulateLineStatus(PortRecord* r, uint8_t lsr) {
  const uint8_t cur = r->LineStatus.load(std::memory_order_relaxed);
  if ((lsr & kLineErrorBits) || (cur | lsr) != cur) r->LineStatus.fetch_or(lsr, std::memory_order_relaxed);
}

// Spins until the bit is set. Going through PollLineStatus keeps error and break bits that turn up
// during the wait, which a bare register read would throw away.
void WaitLineStatus(PortRecord* r, uint8_t bit) {
  while (!(PollLineStatus(r) & bit)) {
  }
}

// Each read clears one interrupt source: line errors, modem changes, received data, transmitter
// empty. The values are dropped, including a byte that may be waiting in the receiver.
void DrainStatusRegisters(uint16_t base) {
  const UartPorts uart(base);
  uart.In(uart_reg::kLineStatus);
  uart.In(uart_reg::kModemStatus);
  uart.In(uart_reg::kData);
  uart.In(uart_reg::kInterruptId);
}

// LineStatus and ModemStatus from the registers, then the receive and
// identification registers are read. The identification read may eat a
// transmit interrupt, so with output waiting the transmitter is restarted.
void RefreshShadowsAndRestart(PortRecord* r) {
  InterruptGuard guard;
  const UartPorts uart(r->Base);
  r->LineStatus.store(uart.In(uart_reg::kLineStatus), std::memory_order_relaxed);
  r->ModemStatus.store(uart.In(uart_reg::kModemStatus), std::memory_order_relaxed);
  uart.In(uart_reg::kData);
  uart.In(uart_reg::kInterruptId);
  if (OutputRing(r).Count(std::memory_order_relaxed) != 0) {
    r->TransmitterIdle.store(true, std::memory_order_relaxed);
    KickTransmitter(r);
  }
}

// Looks for bits that a UART reads as zero, then checks that the interrupt enable register really
// takes a written 0. The old enable value is put back, and the early exits have written nothing.
bool PresenceTest(uint16_t base) {
  const UartPorts uart(base);
  const uint8_t old_ier = uart.In(uart_reg::kInterruptEnable);
  if (old_ier & uart_ier::kUnused) return false;
  if (uart.In(uart_reg::kInterruptId) & uart_iir::kUnused) return false;
  if (uart.In(uart_reg::kModemControl) & uart_mcr::kUnused) return false;
  uart.Out(uart_reg::kInterruptEnable, 0);
  const bool cleared = uart.In(uart_reg::kInterruptEnable) == 0;
  uart.Out(uart_reg::kInterruptEnable, old_ier);
  return cleared;
}

// Also frees a half-built record: NewRecord assigns both buffer pointers before it tests them, and
// delete[] accepts null.
void ReleaseRecord(PortRecord* r) {
  delete[] r->InStart;
  delete[] r->OutStart;
  delete r;
}

// Slots are stored 1-based, so 0 fails the range tests and frees nothing. The table entry is
// cleared only if it still points to this record, and the guard keeps the interrupt from seeing a
// half-released pair.
void FreeSlots(PortRecord* r) {
  InterruptGuard guard;
  if (r->PortSlot >= 1 && r->PortSlot <= kOpenPortEntries && OpenPortTable[r->PortSlot - 1] == r) {
    OpenPortTable[r->PortSlot - 1] = nullptr;
  }
  if (r->InterruptSlot >= 1 && r->InterruptSlot <= kInterruptSlots) slot_in_use[r->InterruptSlot - 1] = false;
}

// Returns the first entry with this base, or -1; when two ports share a base, the lower port
// number wins.
int FindBaseEntry(uint16_t base) {
  for (int i = 0; i < kPortCount; ++i) {
    if (PortBaseTable[i] == base) return i;
  }
  return -1;
}

// FCR is write-only: what SetUartFifo last wrote, by port table entry, so a
// transmit reset keeps the FIFO's setting.
uint8_t fifo_control_image[kPortCount] = {};

// Register and image change together because flow control computes its next value from the image.
// Callers run with interrupts off or inside the interrupt service, so no other write can fall
// between the two.
void WriteModemControl(PortRecord* r, uint8_t value) {
  Uart(r).Out(uart_reg::kModemControl, value);
  r->ModemControl.store(value, std::memory_order_relaxed);
}

// Drives the lines of RxFlowMask to their stop level (interrupts disabled).
inline void StopRemoteSender(PortRecord* r, uint8_t mask) {
  const uint8_t levels = r->RxFlowLevels.load(std::memory_order_relaxed);
  const uint8_t image = r->ModemControl.load(std::memory_order_relaxed);
  // RxFlowLevels holds the go level of each line, so stopping writes the inverse. With mask 0x02,
  // levels 0x02 and image 0x0B the result is 0x09; with levels 0x00 the bit would be set instead.
  // Lines outside the mask keep their state.
  WriteModemControl(r, static_cast<uint8_t>((image & ~mask) | (~levels & mask)));
  r->RxStopped.store(true, std::memory_order_relaxed);
}

// A fresh record with its buffers: counts, flags and flow control at their
// zero defaults, both buffers empty. Null when memory runs out.
PortRecord* NewRecord(uint16_t in_size, uint16_t out_size) {
  // Allocation reports failure by null rather than by an exception, so the caller can turn it into
  // kInsufficientMemory.
  PortRecord* r = new (std::nothrow) PortRecord;
  if (r == nullptr) return nullptr;
  r->InStart = new (std::nothrow) uint8_t[in_size];
  r->OutStart = new (std::nothrow) uint8_t[out_size];
  if (r->InStart == nullptr || r->OutStart == nullptr) {
    ReleaseRecord(r);
    return nullptr;
  }
  r->InSize = in_size;
  r->InHead.store(r->InStart, std::memory_order_relaxed);
  r->InTail.store(r->InStart, std::memory_order_relaxed);
  // InEnd and OutEnd point one past the last byte. Head and tail wrap to the start on reaching
  // them, so neither is ever stored with the end value.
  r->InEnd = r->InStart + in_size;
  r->OutSize = out_size;
  r->OutHead.store(r->OutStart, std::memory_order_relaxed);
  r->OutTail.store(r->OutStart, std::memory_order_relaxed);
  r->OutEnd = r->OutStart + out_size;
  r->Buffered = true;
  r->OutputBuffered = true;
  r->Options = DefaultPortOptions;
  // A new record starts idle, otherwise the first WriteChar would wait for a transmit interrupt
  // that nothing has caused.
  r->TransmitterIdle.store(true, std::memory_order_relaxed);
  r->CloseRoutine = UartClose;
  return r;
}

// The base COM3 (port 2) or COM4 (port 3) opens at under Com34AddressMode.
uint16_t Com34Base(uint8_t port_number) {
  const bool com3 = port_number == 2;
  const uint16_t ps2 = com3 ? kPs2Com3Base : kPs2Com4Base;
  const uint16_t at = com3 ? kAtCom3Base : kAtCom4Base;
  switch (Com34AddressMode) {
    case 0:
      return ps2;
    case 1:
      return at;
    case 2:
      return IsPs2Machine() ? ps2 : at;
    default:
      return PortBaseTable[port_number];
  }
}

}  // namespace

// Kinds above k16550A give an empty view instead of reading past the table.
std::string_view UartKindName(uint8_t kind) {
  static constexpr std::string_view kNames[] = {"No UART", "8250B", "8250A/16450", "16550", "16550A"};
  return kind <= k16550A ? kNames[kind] : std::string_view();
}

// Fills DeviceLayer with this driver's functions and registers the four slot entries. Each opening
// calls it, and driver_ready makes later calls return at once, so slots in use are not reset under
// open ports.
void InitUartDriver() {
  if (driver_ready) return;
  InitPortRegistry();
  DeviceLayer.OpenPort = UartOpen;
  DeviceLayer.OpenPortKeepLine = UartOpenKeepLine;
  DeviceLayer.ClosePort = UartClose;
  DeviceLayer.SetLine = ConfigureLine;
  DeviceLayer.QueryLine = QueryLine;
  DeviceLayer.SetControlLines = SetControlLines;
  DeviceLayer.QueryControlLines = QueryControlLines;
  DeviceLayer.ReadChar = ReadChar;
  DeviceLayer.PeekAhead = PeekAhead;
  DeviceLayer.WriteChar = WriteChar;
  DeviceLayer.KickTransmitter = KickTransmitter;
  DeviceLayer.HasInput = HasInput;
  DeviceLayer.CanWrite = CanWrite;
  DeviceLayer.SendBreakSignal = SendBreakSignal;
  DeviceLayer.ArmPort = ArmPort;
  DeviceLayer.DisarmPort = DisarmPort;
  DeviceLayer.SaveUart = SaveUart;
  DeviceLayer.RestoreUart = RestoreUart;
  DeviceLayer.ReportError = ReportError;
  DeviceLayer.SetAddress = UartSetAddress;
  slot_entry[0] = platform::RegisterInterruptEntry(InterruptEntry<0>);
  slot_entry[1] = platform::RegisterInterruptEntry(InterruptEntry<1>);
  slot_entry[2] = platform::RegisterInterruptEntry(InterruptEntry<2>);
  slot_entry[3] = platform::RegisterInterruptEntry(InterruptEntry<3>);
  for (bool& used : slot_in_use) used = false;
  driver_ready = true;
}

// Opens the port at the speed and format the UART already has. On failure, record stays null and
// LastStatus holds the reason; on success it is 0. The steps run from checks that change nothing
// to those that need undoing, so the fail helper only has to free the record.
void UartOpenKeepLine(PortRecord*& record, uint8_t port_number, uint16_t in_size, uint16_t out_size) {
  LastStatus = 0;
  record = nullptr;
  InitUartDriver();
  if (port_number >= kPortCount) {
    LastStatus = ecode::kBadPortNumber;
    return;
  }
  if (in_size < kMinBufferSize || in_size > kMaxBufferSize || out_size < kMinBufferSize ||
      out_size > kMaxBufferSize) {
    LastStatus = ecode::kOutOfRange;
    return;
  }
  PortRecord* r = NewRecord(in_size, out_size);
  if (r == nullptr) {
    LastStatus = ecode::kInsufficientMemory;
    return;
  }
  auto fail = [&](ErrorCode why) {
    ReleaseRecord(r);
    LastStatus = why;
  };

  // The chosen base goes into the table as well as the record, because the snapshot functions find
  // the port's vector and IRQ by looking up its base there.
  if (port_number == 2 || port_number == 3) PortBaseTable[port_number] = Com34Base(port_number);
  r->Base = PortBaseTable[port_number];
  r->Vector = PortVectorTable[port_number];
  r->PortNumber = port_number;
  if (!PresenceTest(r->Base)) return fail(ecode::kNoUart);
  // Taken before the driver changes line settings, vector or interrupt masks, since a failed
  // UartOpen and a close with kRestoreUartAtClose return to this state.
  TakeUartSnapshot(r->Base, r->Snapshot);
  // Before the record is published: the interrupt service reads it.
  r->Is8250B = UartKind(r->Base, false) == k8250B;
  r->Irq = PortIrqTable[port_number];

  {
    // Search and claim form one step under the guard, so the table entry and its slot cannot be
    // taken in between.
    InterruptGuard guard;
    int entry = -1;
    for (int i = 0; i < kOpenPortEntries && entry < 0; ++i) {
      if (OpenPortTable[i] == nullptr) entry = i;
    }
    // Entry k is served by interrupt slot k, so both are taken together.
    if (entry < 0 || entry >= kInterruptSlots || slot_in_use[entry]) return fail(ecode::kNoSlots);
    slot_in_use[entry] = true;
    r->PortSlot = static_cast<uint8_t>(entry + 1);
    r->InterruptSlot = static_cast<uint8_t>(entry + 1);
    OpenPortTable[entry] = r;
  }
  // Only now, with the record complete, may the interrupt reach it.
  platform::SetInterruptVector(r->Vector, slot_entry[r->InterruptSlot - 1]);

  int32_t baud;
  uint8_t parity, data_bits, stop_bits;
  // Called for its effect on the record: it loads Baud, Parity, DataBits, StopBits and the
  // LineControl image from the hardware. The local copies are not used further.
  QueryLine(r, baud, parity, data_bits, stop_bits, true);
  // Disarming first clears leftover enables and pending conditions, so ArmPort starts from a quiet
  // UART. Neither call touches the vector, which was set just above.
  DisarmPort(r, false);
  ArmPort(r, false);
  LastStatus = 0;
  record = r;
}

// Opens with UartOpenKeepLine and then applies the requested line. If ConfigureLine refuses the
// values, the whole opening is undone and record is null again.
void UartOpen(PortRecord*& record, uint8_t port_number, int32_t baud, uint8_t parity, uint8_t data_bits,
              uint8_t stop_bits, uint16_t in_size, uint16_t out_size, PortOptions options) {
  UartOpenKeepLine(record, port_number, in_size, out_size);
  if (LastStatus != 0) return;
  PortRecord* r = record;
  ConfigureLine(r, baud, parity, data_bits, stop_bits);
  if (LastStatus != 0) {
    // The undo calls below may change LastStatus, so the reason is kept aside and stored again at
    // the end.
    const ErrorCode why = LastStatus;
    DisarmPort(r, false);
    ApplyUartSnapshot(r->Base, r->Snapshot);
    platform::SetInterruptVector(r->Vector, r->Snapshot.Vector);
    FreeSlots(r);
    ReleaseRecord(r);
    record = nullptr;
    LastStatus = why;
    return;
  }
  // kSlaveInterrupt describes the IRQ that ArmPort found, so it is kept from the record and the
  // caller's copy of the bit is ignored.
  r->Options = static_cast<PortOptions>((options & ~port_option::kSlaveInterrupt) |
                                        (r->Options & port_option::kSlaveInterrupt));
  const bool raise = (options & port_option::kRaiseLinesAtOpen) != 0;
  SetControlLines(r, raise, raise);
}

// Closes the port and sets the caller's pointer to null; a null record is ignored and leaves
// LastStatus alone. Interrupts are shut off first and the slots released before the memory, so no
// interrupt can reach a freed record.
void UartClose(PortRecord*& record) {
  PortRecord* r = record;
  if (r == nullptr) return;
  LastStatus = 0;
  const UartPorts uart(r->Base);
  DisarmPort(r, false);
  // With the option set, registers, vector and mask bits go back to the snapshot. Otherwise the
  // line keeps its last speed and format, and only the vector is returned while OUT2 stays low.
  if (r->Options & port_option::kRestoreUartAtClose) {
    ApplyUartSnapshot(r->Base, r->Snapshot);
  } else {
    platform::SetInterruptVector(r->Vector, r->Snapshot.Vector);
    uart.Out(uart_reg::kModemControl, static_cast<uint8_t>(uart.In(uart_reg::kModemControl) & ~uart_mcr::kOut2));
  }
  // Comes after the restore, which may have raised DTR or RTS again from the snapshot.
  if (r->Options & port_option::kLowerLinesAtClose) uart.Out(uart_reg::kModemControl, 0);
  DrainStatusRegisters(r->Base);
  FreeSlots(r);
  // When the port is closed through a different pointer than the one registered as owner, the
  // owner's pointer is cleared too and cannot dangle.
  if (r->OwnerHandle != nullptr && r->OwnerHandle != &record) *r->OwnerHandle = nullptr;
  ReleaseRecord(r);
  record = nullptr;
}

// A zero argument leaves that entry unchanged, so one call can move just the IRQ. A record that is
// already open keeps the Base and Vector it copied when it was opened.
void UartSetAddress(uint8_t port_number, uint16_t base, uint8_t irq, uint8_t vector) {
  LastStatus = 0;
  if (port_number >= kPortCount) {
    LastStatus = ecode::kBadPortNumber;
    return;
  }
  if (base != 0) PortBaseTable[port_number] = base;
  if (irq != 0) PortIrqTable[port_number] = irq;
  if (vector != 0) PortVectorTable[port_number] = vector;
}

// Tells the chips apart step by step: without a working scratch register it is an 8250B; otherwise
// the FIFOs are switched on and the identification bits show whether they are usable, present but
// unusable, or absent.
uint8_t UartKind(uint16_t base, bool test_presence) {
  if (test_presence && !PresenceTest(base)) return kNoUart;
  const UartPorts uart(base);
  constexpr uint8_t kScratchProbe = 0xF0;
  uart.Out(uart_reg::kScratch, kScratchProbe);
  if (uart.In(uart_reg::kScratch) != kScratchProbe) return k8250B;
  const uint8_t old_id = uart.In(uart_reg::kInterruptId);
  uart.Out(uart_reg::kFifoControl, uart_fcr::kEnable | uart_fcr::kTrigger14);
  const uint8_t new_id = uart.In(uart_reg::kInterruptId);
  // If the FIFOs were not in use before the test, they are switched off again, so probing does not
  // leave them enabled.
  if ((old_id & uart_iir::kFifoBits) != uart_iir::kFifoUsable) {
    uart.Out(uart_reg::kFifoControl, uart_fcr::kEnable);
    uart.Out(uart_reg::kFifoControl, 0);
  }
  switch (new_id & uart_iir::kFifoBits) {
    case uart_iir::kFifoUsable:
      return k16550A;
    case uart_iir::kFifoUnusable:
      return k16550;
    default:
      return k8250A16450;
  }
}

void SetUartFifo(uint16_t base, bool enable, uint8_t trigger_level) {
  if (UartKind(base, false) != k16550A) return;
  uint8_t value = 0;
  if (enable) {
    if (trigger_level < 4) {
      value = uart_fcr::kEnable | uart_fcr::kTrigger1;
    } else if (trigger_level < 8) {
      value = uart_fcr::kEnable | uart_fcr::kTrigger4;
    } else if (trigger_level < 14) {
      value = uart_fcr::kEnable | uart_fcr::kTrigger8;
    } else {
      value = uart_fcr::kEnable | uart_fcr::kTrigger14;
    }
  }
  const UartPorts uart(base);
  PortRecord* open = nullptr;
  for (PortRecord* r : OpenPortTable) {
    if (r != nullptr && r->Base == base) open = r;
  }
  // The interrupt service reads a trigger level's worth at once: it must
  // never see a level above the one the FIFO runs at.
  InterruptGuard guard;
  uart.Out(uart_reg::kFifoControl, uart_fcr::kEnable);
  uart.Out(uart_reg::kFifoControl, value);
  if (const int entry = FindBaseEntry(base); entry >= 0) fifo_control_image[entry] = value;
  if (open != nullptr) open->RxTrigger = enable ? kTriggerBytes[value >> uart_fcr::kTriggerShift] : 0;
}

void ClearTransmitter(PortRecord* r) {
  InterruptGuard guard;
  OutputRing(r).Clear();
  const int entry = FindBaseEntry(r->Base);
  const uint8_t fcr = entry >= 0 ? fifo_control_image[entry] : 0;
  if (fcr & uart_fcr::kEnable) Uart(r).Out(uart_reg::kFifoControl, static_cast<uint8_t>(fcr | uart_fcr::kClearTransmit));
}

void TakeUartSnapshot(uint16_t base, UartSnapshot& s) {
  const UartPorts uart(base);
  s.MasterMask = In(pic::kMasterMask);
  s.SlaveMask = In(pic::kSlaveMask);
  // The cascade as it was before the first port on the slave opened it.
  for (const PortRecord* other : OpenPortTable) {
    if (other != nullptr && other->Base != base && other->Irq >= 8 && other->Irq < 16) {
      s.MasterMask = static_cast<uint8_t>((s.MasterMask & ~pic::kCascadeBit) |
                                          (other->Snapshot.MasterMask & pic::kCascadeBit));
      break;
    }
  }
  s.InterruptEnable = uart.In(uart_reg::kInterruptEnable);
  s.ModemControl = uart.In(uart_reg::kModemControl);
  s.LineControl = uart.In(uart_reg::kLineControl);
  {
    InterruptGuard guard;
    uart.Out(uart_reg::kLineControl, static_cast<uint8_t>(s.LineControl | uart_lcr::kDlab));
    s.DivisorLow = uart.In(uart_reg::kData);
    s.DivisorHigh = uart.In(uart_reg::kInterruptEnable);
    s.LineRate = ReadRateLatch(uart);
    uart.Out(uart_reg::kLineControl, s.LineControl);
  }
  s.FifoState = 0;
  if (UartKind(base, false) == k16550A) s.FifoState = uart.In(uart_reg::kInterruptId);
  s.Vector = 0;
  const int entry = FindBaseEntry(base);
  if (entry >= 0) s.Vector = platform::GetInterruptVector(PortVectorTable[entry]);
}

void ApplyUartSnapshot(uint16_t base, const UartSnapshot& s) {
  const UartPorts uart(base);
  uart.Out(uart_reg::kInterruptEnable, s.InterruptEnable);
  uart.Out(uart_reg::kModemControl, s.ModemControl);
  {
    InterruptGuard guard;
    uart.Out(uart_reg::kLineControl, uart_lcr::kDlab);
    uart.Out(uart_reg::kData, s.DivisorLow);
    uart.Out(uart_reg::kInterruptEnable, s.DivisorHigh);
    if (s.LineRate != 0) WriteRateLatch(uart, s.LineRate);
    uart.Out(uart_reg::kLineControl, s.LineControl);
  }
  if (UartKind(base, false) == k16550A) {
    if ((s.FifoState & uart_iir::kFifoBits) == uart_iir::kFifoUsable) {
      SetUartFifo(base, true, 8);
    } else {
      SetUartFifo(base, false, 0);
    }
  }
  for (int i = 0; i < kPortCount; ++i) {
    if (PortBaseTable[i] == base) platform::SetInterruptVector(PortVectorTable[i], s.Vector);
  }
  // Only this port's bit: other devices' bits may have changed since.
  const int entry = FindBaseEntry(base);
  if (entry < 0 || PortIrqTable[entry] >= 16) return;
  const uint8_t irq = PortIrqTable[entry];
  auto restore_bit = [](uint16_t port, uint8_t bit, uint8_t found) {
    Out(port, static_cast<uint8_t>((In(port) & ~bit) | (found & bit)));
  };
  InterruptGuard guard;
  if (irq < 8) {
    restore_bit(pic::kMasterMask, static_cast<uint8_t>(1u << irq), s.MasterMask);
    return;
  }
  restore_bit(pic::kSlaveMask, static_cast<uint8_t>(1u << (irq - 8)), s.SlaveMask);
  // The cascade stays open while another port still interrupts through it.
  for (const PortRecord* other : OpenPortTable) {
    if (other != nullptr && other->Base != base && other->Irq >= 8 && other->Irq < 16) return;
  }
  restore_bit(pic::kMasterMask, pic::kCascadeBit, s.MasterMask);
}

void ConfigureLine(PortRecord* r, int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) {
  LastStatus = 0;
  if (baud != 0 && (baud < kMinBaud || baud > kHighestBaud)) {
    ReportErrorOnRecord(r, Reported(ecode::kBadBaud));
    return;
  }
  // Values from a configuration file may be anything.
  if (parity > parity::kSpace || data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2) {
    ReportErrorOnRecord(r, Reported(ecode::kProgrammingError));
    return;
  }
  const UartPorts uart(r->Base);
  if (baud != 0) {
    const bool latch = NeedsRateLatch(baud);
    const uint16_t divisor = latch ? 1 : static_cast<uint16_t>(kMaxBaud / baud);
    InterruptGuard guard;
    uart.Out(uart_reg::kLineControl, uart_lcr::kDlab);
    uart.Out(uart_reg::kData, static_cast<uint8_t>(divisor & 0xFF));
    uart.Out(uart_reg::kInterruptEnable, static_cast<uint8_t>(divisor >> 8));
    if (latch) WriteRateLatch(uart, static_cast<uint32_t>(baud));
    uart.Out(uart_reg::kLineControl, r->LineControl);
    r->Baud = baud;
  }
  r->LineControl = static_cast<uint8_t>(kParityBits[parity] | (data_bits - 5) | (stop_bits == 2 ? uart_lcr::kTwoStopBits : 0));
  uart.Out(uart_reg::kLineControl, r->LineControl);
  r->Parity = parity;
  r->DataBits = data_bits;
  r->StopBits = stop_bits;
  if (baud != 0) RefreshShadowsAndRestart(r);
}

void QueryLine(PortRecord* r, int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
               bool from_hardware) {
  if (from_hardware) {
    const UartPorts uart(r->Base);
    uint8_t line_control;
    uint16_t divisor;
    uint32_t rate;
    {
      InterruptGuard guard;
      WaitLineStatus(r, uart_lsr::kTransmitterEmpty);
      line_control = uart.In(uart_reg::kLineControl);
      uart.Out(uart_reg::kLineControl, static_cast<uint8_t>(line_control | uart_lcr::kDlab));
      divisor = static_cast<uint16_t>(uart.In(uart_reg::kData) | uart.In(uart_reg::kInterruptEnable) << 8);
      rate = ReadRateLatch(uart);
      uart.Out(uart_reg::kLineControl, line_control);
    }
    r->Baud = rate != 0 ? static_cast<int32_t>(rate) : divisor == 0 ? kMaxBaud : kMaxBaud / divisor;
    r->DataBits = static_cast<uint8_t>((line_control & uart_lcr::kWordLength) + 5);
    r->StopBits = (line_control & uart_lcr::kTwoStopBits) ? 2 : 1;
    r->Parity = parity::kNone;
    for (uint8_t p = parity::kOdd; p <= parity::kSpace; ++p) {
      if ((line_control & uart_lcr::kParityBits) == kParityBits[p]) r->Parity = p;
    }
    // The image follows the register it was read from.
    r->LineControl = static_cast<uint8_t>(line_control & ~uart_lcr::kDlab);
  }
  baud = r->Baud;
  parity = r->Parity;
  data_bits = r->DataBits;
  stop_bits = r->StopBits;
}

// Writes the whole register, with OUT2 always included: on a PC it connects the UART to the
// interrupt line, and without it the port would fall silent.
void SetControlLines(PortRecord* r, bool dtr, bool rts) {
  const uint8_t value = static_cast<uint8_t>(uart_mcr::kOut2 | (dtr ? uart_mcr::kDtr : 0) |
                                             (rts ? uart_mcr::kRts : 0));
  InterruptGuard guard;
  WriteModemControl(r, value);
}

void QueryControlLines(PortRecord* r, bool& dtr, bool& rts) {
  const uint8_t value = Uart(r).In(uart_reg::kModemControl);
  dtr = (value & uart_mcr::kDtr) != 0;
  rts = (value & uart_mcr::kRts) != 0;
  r->ModemControl.fetch_or(value & (uart_mcr::kDtr | uart_mcr::kRts), std::memory_order_relaxed);
}

void ReadChar(PortRecord* r, uint8_t& c) {
  LastStatus = 0;
  PortRing in = InputRing(r);
  if (in.Count() == 0) {
    c = 0xFF;
    ReportErrorOnRecord(r, Reported(ecode::kNoChars));
    LastStatus = ecode::kNoChars;
    return;
  }
  uint8_t* tail = in.Tail();
  c = *tail;
  in.Step(tail);
  const uint16_t left = in.Consume(tail, 1);

  ErrorCode status = 0;
  // Taken and cleared in one step, so an error arriving meanwhile stays.
  if (r->LineStatus.load(std::memory_order_relaxed) &
      (uart_lsr::kOverrun | uart_lsr::kParity | uart_lsr::kFraming)) {
    const uint8_t was = r->LineStatus.fetch_and(
        static_cast<uint8_t>(~(uart_lsr::kOverrun | uart_lsr::kParity | uart_lsr::kFraming)),
        std::memory_order_relaxed);
    if (was & uart_lsr::kOverrun) {
      status = ecode::kOverrun;
    } else if (was & uart_lsr::kParity) {
      status = ecode::kParityError;
    } else if (was & uart_lsr::kFraming) {
      status = ecode::kFramingError;
    }
  }
  if (status == 0 && r->InOverflows.load(std::memory_order_relaxed) != 0 &&
      r->InOverflows.exchange(0, std::memory_order_relaxed) != 0) {
    status = ecode::kBufferFull;
  }
  if (status != 0) ReportErrorOnRecord(r, Reported(status));
  if (r->RxStopped.load(std::memory_order_relaxed) && left < r->ResumeMark) ReleaseRemoteSender(r);
}

bool InputErrorPending(const PortRecord* r) {
  return (r->LineStatus.load(std::memory_order_relaxed) &
          (uart_lsr::kOverrun | uart_lsr::kParity | uart_lsr::kFraming)) != 0 ||
         r->InOverflows.load(std::memory_order_relaxed) != 0;
}

void TakeInput(PortRecord* r, uint8_t* dst, uint16_t n) {
  // The interrupt service never writes the n counted bytes, so the copy needs
  // no lock; only the tail and the count move together.
  PortRing in = InputRing(r);
  const RingPieces p = in.Filled(n);
  std::memcpy(dst, p.first, p.first_len);
  std::memcpy(dst + p.first_len, p.second, p.second_len);
  {
    InterruptGuard guard;
    in.Consume(p.next, n);
  }
  if (r->RxStopped.load(std::memory_order_relaxed)) ReleaseRemoteSender(r);
}

void ReleaseRemoteSender(PortRecord* r) {
  InterruptGuard guard;
  const uint8_t mask = r->RxFlowMask.load(std::memory_order_relaxed);
  if (mask == 0 || !r->RxStopped.load(std::memory_order_relaxed) ||
      InputRing(r).Count(std::memory_order_relaxed) >= r->ResumeMark) {
    return;
  }
  const uint8_t levels = r->RxFlowLevels.load(std::memory_order_relaxed);
  const uint8_t image = r->ModemControl.load(std::memory_order_relaxed);
  WriteModemControl(r, static_cast<uint8_t>((image & ~mask) | (levels & mask)));
  r->RxStopped.store(false, std::memory_order_relaxed);
}

void PeekAhead(PortRecord* r, uint8_t& c, uint16_t position) {
  LastStatus = 0;
  if (position == 0) {
    c = 0xFF;
    ReportErrorOnRecord(r, Reported(ecode::kProgrammingError));
    return;
  }
  const PortRing in = InputRing(r);
  if (in.Count() < position) {
    c = 0xFF;
    ReportErrorOnRecord(r, Reported(ecode::kNoChars));
    LastStatus = ecode::kNoChars;
    return;
  }
  c = in.At(static_cast<uint16_t>(position - 1));
}

void WriteChar(PortRecord* r, uint8_t c) {
  LastStatus = 0;
  PortRing out = OutputRing(r);
  if (out.Room() == 0) {
    ReportErrorOnRecord(r, Reported(ecode::kBufferFull));
    return;
  }
  // The free byte at OutHead is ours alone and the count publishes it, so
  // only an idle transmitter needs the lock: a busy one takes the byte at
  // its next THRE interrupt. Both orders are sequentially consistent with
  // the service's "idle, then look at the count".
  uint8_t* head = out.Head();
  *head = c;
  out.Step(head);
  out.Publish(head, 1, std::memory_order_seq_cst);
  if (r->TransmitterIdle.load(std::memory_order_seq_cst) && !r->TxHeld.load(std::memory_order_relaxed)) {
    KickTransmitter(r);
  }
}

void KickTransmitter(PortRecord* r) {
  // Never alongside the interrupt service's own TransmitNext.
  InterruptGuard guard;
  // Tested again under the guard, because a transmit interrupt may have started sending after the
  // caller looked.
  if (r->TransmitterIdle.load(std::memory_order_relaxed) && !r->TxHeld.load(std::memory_order_relaxed)) {
    TransmitNext(r);
  }
}

bool HasInput(PortRecord* r) { return InputRing(r).Count() > 0; }

bool CanWrite(PortRecord* r) { return OutputRing(r).Room() > 0; }

void TransmitNext(PortRecord* r) {
  // Acquired: WriteChar publishes its byte with the count alone.
  PortRing out = OutputRing(r);
  const uint16_t sent = LoadTransmitter(r, out.Count(), 0, 1);
  // WriteChar adds to the count without the lock.
  if (sent) out.Release(sent);
}

uint16_t LoadTransmitter(PortRecord* r, uint16_t count, uint8_t line_status_read, int burst) {
  // Nothing to send: a kick with an empty buffer must not send stale bytes.
  if (count == 0) return 0;
  const uint8_t watch = r->TxWatchMask.load(std::memory_order_relaxed);
  if (watch != 0 &&
      ((r->ModemStatus.load(std::memory_order_relaxed) ^ r->TxGoLevels.load(std::memory_order_relaxed)) & watch)) {
    r->TxHeld.store(true, std::memory_order_relaxed);
    // Held, it sends nothing: WriteChar must not count on a next interrupt.
    r->TransmitterIdle.store(true, std::memory_order_seq_cst);
    return 0;
  }
  const UartPorts uart(r->Base);
  // Every write of IER elsewhere clears TxInterruptOn, so when it is set the
  // register already holds this value and the write would change nothing.
  if (!r->TxInterruptOn.load(std::memory_order_relaxed)) {
    uart.Out(uart_reg::kInterruptEnable, kIerArmedTx);
    r->TxInterruptOn.store(true, std::memory_order_relaxed);
  }
  r->TransmitterIdle.store(false, std::memory_order_relaxed);
  // A status the interrupt service has just read still holds: nothing has
  // written THR since.
  if (!(line_status_read & uart_lsr::kThrEmpty)) WaitLineStatus(r, uart_lsr::kThrEmpty);
  const uint16_t n = static_cast<uint16_t>(std::min<int>(count, burst));
  // A FIFO's load is a string output, in at most two pieces of the ring.
  PortRing out = OutputRing(r);
  const RingPieces p = out.Filled(n);
  uart.OutString(uart_reg::kData, p.first, p.first_len);
  if (p.second_len) uart.OutString(uart_reg::kData, p.second, p.second_len);
  r->TxHeld.store(false, std::memory_order_relaxed);
  // The room goes back with the count, which the caller takes down.
  out.MoveTail(p.next);
  return n;
}

// Sends a zero byte and switches the break on behind it; the moment the transmitter runs empty
// ends the break, so the UART itself does the timing. Interrupts stay off throughout.
void SendBreakSignal(PortRecord* r) {
  const UartPorts uart(r->Base);
  const uint8_t line_control = uart.In(uart_reg::kLineControl);
  InterruptGuard guard;
  WaitLineStatus(r, uart_lsr::kThrEmpty);
  uart.Out(uart_reg::kData, 0);
  WaitLineStatus(r, uart_lsr::kThrEmpty);
  uart.Out(uart_reg::kLineControl, static_cast<uint8_t>(line_control | uart_lcr::kBreak));
  WaitLineStatus(r, uart_lsr::kTransmitterEmpty);
  uart.Out(uart_reg::kLineControl, line_control);
}

// Switches the break on or off and leaves it so. Switching on first waits for the transmitter to
// empty, so that characters on their way out are not cut off.
void HoldBreak(PortRecord* r, bool on) {
  const UartPorts uart(r->Base);
  InterruptGuard guard;
  const uint8_t line_control = uart.In(uart_reg::kLineControl);
  if (on) {
    WaitLineStatus(r, uart_lsr::kTransmitterEmpty);
    uart.Out(uart_reg::kLineControl, static_cast<uint8_t>(line_control | uart_lcr::kBreak));
  } else {
    uart.Out(uart_reg::kLineControl, static_cast<uint8_t>(line_control & ~uart_lcr::kBreak));
  }
}

bool ReturnInput(PortRecord* r, const uint8_t* bytes, uint16_t count) {
  InterruptGuard guard;
  return InputRing(r).PutBack(bytes, count);
}

void ArmPort(PortRecord* r, bool install_vector) {
  const UartPorts uart(r->Base);
  {
    InterruptGuard guard;
    WriteModemControl(r, static_cast<uint8_t>(uart.In(uart_reg::kModemControl) | uart_mcr::kOut2));
  }
  r->IerImage = kIerArmed;
  uart.Out(uart_reg::kInterruptEnable, 0);
  uart.Out(uart_reg::kInterruptEnable, kIerArmed);
  r->TxInterruptOn.store(false, std::memory_order_relaxed);
  r->LineStatus.store(uart.In(uart_reg::kLineStatus), std::memory_order_relaxed);
  r->ModemStatus.store(uart.In(uart_reg::kModemStatus), std::memory_order_relaxed);
  uart.In(uart_reg::kData);
  uart.In(uart_reg::kInterruptId);

  const uint8_t irq = PortIrqTable[r->PortNumber];
  if (install_vector) platform::SetInterruptVector(r->Vector, slot_entry[r->InterruptSlot - 1]);
  InterruptGuard guard;
  r->Irq = irq;
  if (irq < 8) {
    r->Options = static_cast<PortOptions>(r->Options & ~port_option::kSlaveInterrupt);
    Out(pic::kMasterMask, static_cast<uint8_t>(In(pic::kMasterMask) & ~(1u << irq)));
  } else {
    r->Options = static_cast<PortOptions>(r->Options | port_option::kSlaveInterrupt);
    Out(pic::kSlaveMask, static_cast<uint8_t>(In(pic::kSlaveMask) & ~(1u << (irq - 8))));
    Out(pic::kMasterMask, static_cast<uint8_t>(In(pic::kMasterMask) & ~pic::kCascadeBit));
  }
  r->TransmitterIdle.store(true, std::memory_order_relaxed);
  r->TxInterruptOn.store(false, std::memory_order_relaxed);
  // Output left waiting while the port was disarmed would otherwise sit.
  if (OutputRing(r).Count(std::memory_order_relaxed) != 0) KickTransmitter(r);
}

// Stops the port's interrupts at the UART first and at the controller last. The rings keep their
// contents, and ArmPort resumes any output still waiting.
void DisarmPort(PortRecord* r, bool restore_vector) {
  const UartPorts uart(r->Base);
  {
    // From the register, not the image: at opening the image is still empty
    // and DTR/RTS must stay as the line was found.
    InterruptGuard guard;
    WriteModemControl(r, static_cast<uint8_t>(uart.In(uart_reg::kModemControl) & ~uart_mcr::kOut2));
  }
  uart.Out(uart_reg::kInterruptEnable, 0);
  r->TxInterruptOn.store(false, std::memory_order_relaxed);
  DrainStatusRegisters(r->Base);
  {
    InterruptGuard guard;
    if (r->Irq < 8) {
      Out(pic::kMasterMask, static_cast<uint8_t>(In(pic::kMasterMask) | (1u << r->Irq)));
    } else if (r->Irq < 16) {
      // The cascade bit is left alone, as other devices may interrupt through it.
      Out(pic::kSlaveMask, static_cast<uint8_t>(In(pic::kSlaveMask) | (1u << (r->Irq - 8))));
    }
  }
  if (restore_vector) platform::SetInterruptVector(r->Vector, r->Snapshot.Vector);
}

void SaveUart(PortRecord* r, UartSnapshot& snapshot) { TakeUartSnapshot(r->Base, snapshot); }

void RestoreUart(PortRecord* r, const UartSnapshot& snapshot) {
  ApplyUartSnapshot(r->Base, snapshot);
  // IER now holds the snapshot's value; the restart below writes it again.
  r->TxInterruptOn.store(false, std::memory_order_relaxed);
  RefreshShadowsAndRestart(r);
}

void ReportError(PortRecord* r, ErrorCode code) { ReportErrorOnRecord(r, code); }

namespace {

// A trigger level's worth from the FIFO into the input ring at `head`, after
// the `stored` bytes not yet counted, unless the line status shows an error
// among the bytes or the ring lacks the room: false then, for the
// byte-by-byte path.
bool TakeFifoLoad(PortRecord* r, uint8_t flow_mask, uint8_t*& head, uint16_t& stored) {
  const UartPorts uart(r->Base);
  const uint8_t lsr = uart.In(uart_reg::kLineStatus);
  AccumulateLineStatus(r, lsr);
  if (lsr & uart_lsr::kBreak) r->BreakReceived.store(true, std::memory_order_relaxed);
  const uint16_t n = r->RxTrigger;
  const uint16_t count = static_cast<uint16_t>(InputRing(r).Count() + stored);
  if (!(lsr & uart_lsr::kDataReady) || (lsr & (kLineErrorBits | uart_lsr::kFifoError)) || count + n > r->InSize) {
    return false;
  }
  // One of them would be stored at or above the full mark.
  if (flow_mask != 0 && count + n > r->FullMark) StopRemoteSender(r, flow_mask);
  const RingPieces p = PiecesAt(r->InStart, r->InEnd, head, n);
  uart.InString(uart_reg::kData, p.first, p.first_len);
  if (p.second_len) uart.InString(uart_reg::kData, p.second, p.second_len);
  head = p.next;
  stored = static_cast<uint16_t>(stored + n);
  return true;
}

}  // namespace

void ServiceInterrupt(PortRecord* r) {
  const UartPorts uart(r->Base);
  // Bytes loaded into the UART and not yet taken off the count. The count
  // drops once, when the service ends: nobody could have looked in between
  // on the real machine, and each drop is a locked instruction.
  uint16_t loaded = 0;
  PortRing out = OutputRing(r);
  // Likewise the bytes stored in the input ring, counted once as the
  // service ends.
  PortRing in = InputRing(r);
  uint8_t* head = in.Head();
  uint16_t stored = 0;
  // Sequentially consistent with WriteChar's publication: see the THRE case.
  auto unsent = [&] { return static_cast<uint16_t>(out.Count(std::memory_order_seq_cst) - loaded); };
  uint8_t id = uart.In(uart_reg::kInterruptId);
  while (!(id & uart_iir::kNonePending)) {
    // The FIFO time-out bit is ignored: a character time-out is served as
    // received data.
    switch (id & uart_iir::kSource) {
      case uart_iir::kModemStatus: {
        const uint8_t msr = uart.In(uart_reg::kModemStatus);
        uint8_t old = r->ModemStatus.load(std::memory_order_relaxed);
        while (!r->ModemStatus.compare_exchange_weak(old, static_cast<uint8_t>(msr | (old & kStickyModemDeltas)),
                                                     std::memory_order_relaxed)) {
        }
        // A watched line back at its go level restarts sending here.
        loaded += LoadTransmitter(r, unsent(), 0, 1);
        break;
      }
      case uart_iir::kTransmitEmpty: {
        const uint8_t lsr = uart.In(uart_reg::kLineStatus);
        AccumulateLineStatus(r, lsr);
        const bool held = r->TxHeld.load(std::memory_order_relaxed);
        uint16_t count = held ? 0 : unsent();
        if (count == 0) {
          // Idle before the count is looked at again: a byte WriteChar adds
          // after this look finds the transmitter idle and starts it. While
          // there is more to send it stays busy, and WriteChar leaves the
          // byte to this service.
          r->TransmitterIdle.store(true, std::memory_order_seq_cst);
          if (!held) count = unsent();
        }
        if (count != 0) {
          // An empty FIFO takes a whole burst without a look at LSR.
          const bool fifo = (id & uart_iir::kFifoBits) == uart_iir::kFifoUsable;
          loaded += LoadTransmitter(r, count, lsr, fifo ? kTxFifoBurst : 1);
        } else {
          uart.Out(uart_reg::kInterruptEnable, kIerArmed);
          r->TxInterruptOn.store(false, std::memory_order_relaxed);
        }
        break;
      }
      case uart_iir::kReceivedData: {
        const bool fifo = (id & uart_iir::kFifoBits) != 0;
        const uint8_t mask = r->RxFlowMask.load(std::memory_order_relaxed);
        // A received-data interrupt (not a time-out) means a trigger level's
        // worth waits in the FIFO; with no error among them, one string
        // input takes them, and the next look at IIR says whether as many
        // wait again.
        if (fifo && (id & 0x0F) == uart_iir::kReceivedData && r->RxTrigger > 1 &&
            TakeFifoLoad(r, mask, head, stored)) {
          break;
        }
        for (;;) {
          const uint8_t byte = uart.In(uart_reg::kData);
          const uint16_t count = static_cast<uint16_t>(in.Count() + stored);
          if (mask != 0 && count >= r->FullMark) StopRemoteSender(r, mask);
          if (count >= r->InSize) {
            uint16_t lost = r->InOverflows.load(std::memory_order_relaxed);
            while (lost != 0xFFFF &&
                   !r->InOverflows.compare_exchange_weak(lost, static_cast<uint16_t>(lost + 1),
                                                         std::memory_order_relaxed)) {
            }
            break;
          }
          *head = byte;
          in.Step(head);
          ++stored;
          if (!fifo) break;
          const uint8_t lsr = uart.In(uart_reg::kLineStatus);
          AccumulateLineStatus(r, lsr);
          if (lsr & uart_lsr::kBreak) r->BreakReceived.store(true, std::memory_order_relaxed);
          if (!(lsr & uart_lsr::kDataReady)) break;
        }
        break;
      }
      default: {  // uart_iir::kLineStatus
        const uint8_t lsr = uart.In(uart_reg::kLineStatus);
        AccumulateLineStatus(r, lsr);
        if (lsr & uart_lsr::kBreak) r->BreakReceived.store(true, std::memory_order_relaxed);
        break;
      }
    }
    id = uart.In(uart_reg::kInterruptId);
  }
  if (loaded) out.Release(loaded);
  if (stored) in.Publish(head, stored);
  if (r->Irq >= 8) Out(pic::kSlaveCommand, pic::kEndOfInterrupt);
  Out(pic::kMasterCommand, pic::kEndOfInterrupt);
  if (!r->Is8250B) {
    // A condition that arrived during the service raises the line again.
    const uint8_t enabled = uart.In(uart_reg::kInterruptEnable);
    uart.Out(uart_reg::kInterruptEnable, 0);
    uart.Out(uart_reg::kInterruptEnable, enabled);
  }
}

}  // namespace talvern::uart
