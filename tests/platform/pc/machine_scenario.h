/*
 * RunEcho schedules the peer's bytes and signal changes, installs Com1Service on the COM1
 * interrupt, then advances the machine until the echo is complete or its tick allowance runs out.
 * The service moves received bytes into a pending queue and sends from it one byte per
 * transmitter-empty interrupt. That interrupt is switched off when nothing can be sent, and
 * switched on again by new data or by CTS returning.
 */
#pragma once
// One scenario on COM1 of the simulated machine, run deterministically and
// threaded: a small interrupt service receives what a scripted peer sends
// at set ticks and echoes it back, with a CTS drop holding the echo.
#include <atomic>
#include <string>
#include <vector>

#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_vectors.h"
#include "platform/pc/io_bus.h"
#include "platform/pc/pc_serial_ports.h"
#include "platform/pc/pic8259.h"
#include "testing/simulated_machine.h"
#include "platform/pc/uart16550.h"

namespace talvern::platform::scenario {

inline constexpr uint16_t kCom1 = 0x3F8;

struct Echo {
  std::string received;  // CPU lock
  std::string pending;   // CPU lock
  // One entry per received byte, so it runs parallel to `received`.
  std::vector<int32_t> arrival_ticks;
  std::atomic<std::size_t> count{0};
  SimulatedMachine* machine = nullptr;
};
// The interrupt entry takes no argument, so RunEcho publishes the caller's state here before it
// enables the UART's interrupts.
inline Echo* echo = nullptr;

inline void Com1Service() {
  for (;;) {
    const uint8_t iir = In(kCom1 + uart_reg::kInterruptId);
    if (iir & uart_iir::kNonePending) break;
    switch (iir & 0x06) {
      case uart_iir::kReceivedData:
        while (In(kCom1 + uart_reg::kLineStatus) & uart_lsr::kDataReady) {
          const char c = static_cast<char>(In(kCom1 + uart_reg::kData));
          echo->received += c;
          echo->pending += c;
          echo->arrival_ticks.push_back(echo->machine->Elapsed());
        }
        echo->count.store(echo->received.size(), std::memory_order_release);
        // 0x0F adds the transmitter-empty enable. With the transmitter already idle, setting it
        // raises that interrupt at once, which starts the echo.
        Out(kCom1 + uart_reg::kInterruptEnable, 0x0F);
        break;
      case uart_iir::kTransmitEmpty:
        // Send only while CTS is up.
        if (!echo->pending.empty() && (In(kCom1 + uart_reg::kModemStatus) & uart_msr::kCts)) {
          Out(kCom1 + uart_reg::kData, static_cast<uint8_t>(echo->pending.front()));
          echo->pending.erase(0, 1);
        } else {
          // Nothing to send, or CTS is down: 0x0D drops the transmitter-empty enable until a later
          // event sets it again.
          Out(kCom1 + uart_reg::kInterruptEnable, 0x0D);
        }
        break;
      case uart_iir::kLineStatus:
        In(kCom1 + uart_reg::kLineStatus);
        break;
      default:
        // A CTS rise restarts a held echo. The read also clears the delta bits, which ends this
        // cause.
        if (In(kCom1 + uart_reg::kModemStatus) & uart_msr::kCts) Out(kCom1 + uart_reg::kInterruptEnable, 0x0F);
        break;
    }
  }
  Out(kMasterPicCommand, kNonSpecificEoi);
  const uint8_t ier = In(kCom1 + uart_reg::kInterruptEnable);
  Out(kCom1 + uart_reg::kInterruptEnable, 0);
  Out(kCom1 + uart_reg::kInterruptEnable, ier);
}

// Returns what the peer got back.
inline std::string RunEcho(SimulatedMachine& machine, Echo& state) {
  state.machine = &machine;
  echo = &state;
  ScriptedLine& peer = machine.AttachScriptedPeer(0);
  peer.Schedule(5, ScriptEvent::Bytes("hello"));
  // The event gives the complete set of raised signals, so leaving out kCts is what lowers it.
  peer.Schedule(8, ScriptEvent::Signals(line_signal::kDsr | line_signal::kDcd));  // CTS drops
  peer.Schedule(10, ScriptEvent::Bytes(" world"));
  peer.Schedule(20, ScriptEvent::Signals(line_signal::kCts | line_signal::kDsr | line_signal::kDcd));
  const uint8_t saved_vector = kMasterVectorBase + 4;
  const FarAddress old = GetInterruptVector(saved_vector);
  SetInterruptVector(saved_vector, RegisterInterruptEntry(Com1Service));
  // 0x10 is IRQ 4's mask bit; the other inputs keep their state, and the bit is set again on the
  // way out.
  Out(kMasterPicMask, In(kMasterPicMask) & ~0x10);
  Out(kCom1 + uart_reg::kInterruptId, 0xC1);
  Out(kCom1 + uart_reg::kModemControl, uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut2);
  Out(kCom1 + uart_reg::kInterruptEnable, 0x0D);
  // Runs past the last scripted event, at tick 20, when CTS returns.
  machine.RunUntil(25);
  std::string back;
  // "hello" and " world" make 5 + 6 = 11 bytes. Up to 200 further ticks are allowed, so a lost
  // byte ends in a short result and not in an endless loop.
  for (int i = 0; i < 200 && back.size() < 11; ++i) {
    back += peer.TakeSent();
    if (back.size() < 11) machine.RunUntil(machine.Elapsed() + 1);
  }
  // The UART is silenced before its old vector comes back, so none of its interrupts reach a
  // handler that does not expect them.
  Out(kCom1 + uart_reg::kInterruptEnable, 0);
  Out(kMasterPicMask, In(kMasterPicMask) | 0x10);
  SetInterruptVector(saved_vector, old);
  return back;
}

}  // namespace talvern::platform::scenario
