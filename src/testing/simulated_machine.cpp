/*
 * Runs the emulated serial hardware against scripted peers, either on a virtual clock or at host
 * time with helper threads. In deterministic mode an idle call on the clock reaches IdleStep,
 * which moves time, applies the events that are due and then delivers interrupts. In threaded mode
 * a peer thread calls ApplyDue about once a millisecond while the dispatcher runs beside it. The
 * list of peers is shared with that thread and guarded by peers_mutex_.
 */
#include "testing/simulated_machine.h"

#include <algorithm>
#include <chrono>

#include "platform/support/bios_ticks.h"
#include "platform/pc/cpu.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/pc_serial_ports.h"
#include "platform/pc/pic8259.h"

namespace talvern::platform {

SimulatedMachine::SimulatedMachine(Mode mode, int32_t start_tick)
    : mode_(mode),
      start_(mode == Mode::kDeterministic ? start_tick : HostTickSource().Ticks()),
      clock_(start_tick) {
  ResetComPorts();
  ResetInterruptControllers();
  if (mode_ == Mode::kDeterministic) {
    clock_.SetIdleStep([this](VirtualTickSource& clock) { IdleStep(clock); });
    SetTickSource(&clock_);
  } else {
    StartInterruptDispatcher();
    peer_thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) {
        ApplyDue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
}

SimulatedMachine::~SimulatedMachine() {
  // The peer thread has to be gone before the ports are reset, because RunDue works on lines that
  // the ports own.
  if (peer_thread_.joinable()) {
    stop_.store(true, std::memory_order_release);
    peer_thread_.join();
  }
  if (mode_ == Mode::kThreaded) StopInterruptDispatcher();
  ResetComPorts();
  ResetInterruptControllers();
  if (mode_ == Mode::kDeterministic) SetTickSource(nullptr);
}

ScriptedLine& SimulatedMachine::AttachScriptedPeer(int port, UartModelKind kind) {
  auto line = std::make_unique<ScriptedLine>();
  ScriptedLine* peer = line.get();
  AttachComLine(port, std::move(line), kind);
  std::lock_guard guard(peers_mutex_);
  peers_.push_back(peer);
  return *peer;
}

LoopbackLine& SimulatedMachine::AttachLoopback(int port, UartModelKind kind, std::size_t capacity) {
  auto line = std::make_unique<LoopbackLine>(capacity);
  LoopbackLine* loop = line.get();
  AttachComLine(port, std::move(line), kind);
  return *loop;
}

int32_t SimulatedMachine::Elapsed() const {
  const int32_t now = mode_ == Mode::kDeterministic ? clock_.Ticks() : HostTickSource().Ticks();
  // Adding a day keeps the difference positive across midnight: a start 5 ticks before it and a
  // clock now at 3 give 8.
  return (now - start_ + kTicksPerDay) % kTicksPerDay;
}

void SimulatedMachine::RunUntil(int32_t elapsed) {
  while (Elapsed() < elapsed) ReleaseTimeSlice();
}

int32_t SimulatedMachine::NextEventAt() const {
  std::lock_guard guard(peers_mutex_);
  int32_t next = -1;
  for (const ScriptedLine* peer : peers_) {
    const int32_t at = peer->NextEventAt();
    if (at >= 0 && (next < 0 || at < next)) next = at;
  }
  return next;
}

void SimulatedMachine::ApplyDue() {
  const int32_t elapsed = Elapsed();
  std::vector<ScriptedLine*> peers;
  {
    std::lock_guard guard(peers_mutex_);
    // Copied so that the lock is not held while RunDue applies events.
    peers = peers_;
  }
  for (ScriptedLine* peer : peers) peer->RunDue(elapsed);
}

void SimulatedMachine::IdleStep(VirtualTickSource& clock) {
  const int32_t elapsed = Elapsed();
  const int32_t next = NextEventAt();
  int32_t step = max_step_;
  // With max_step_ 10, elapsed 4 and the next event at 7, the step is 3 and the clock lands
  // exactly on the event.
  if (next > elapsed) step = std::min(step, next - elapsed);
  // An event that is already due is applied at the current tick, without moving the clock first.
  if (next < 0 || next > elapsed) clock.Advance(step);
  ApplyDue();
  DeliverPendingInterrupts();
}

}  // namespace talvern::platform
