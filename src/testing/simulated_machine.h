#pragma once
// The emulated PC for tests of the serial layer. Deterministic mode: a
// virtual tick clock, no dispatcher; interrupts are delivered at flag
// restores and at the release-time-slice call, which applies the scripted
// peers' events as virtual time reaches them instead of sleeping. Threaded
// mode runs the same scenario at real time with the dispatcher thread and a
// peer thread applying the events (for ThreadSanitizer).
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/lines/loopback_line.h"
#include "testing/scripted_line.h"
#include "platform/pc/uart16550.h"
#include "testing/virtual_tick_source.h"

namespace talvern::platform {

class SimulatedMachine {
 public:
  enum class Mode { kDeterministic, kThreaded };

  // Resets the interrupt controllers (everything masked but the timer and
  // keyboard) and empties every COM port.
  explicit SimulatedMachine(Mode mode = Mode::kDeterministic, int32_t start_tick = 1000);
  ~SimulatedMachine();
  SimulatedMachine(const SimulatedMachine&) = delete;
  SimulatedMachine& operator=(const SimulatedMachine&) = delete;

  // A peer behind COM `port` (0-7); owned by the port, valid while the
  // machine lives and the port's line is not replaced.
  ScriptedLine& AttachScriptedPeer(int port, UartModelKind kind = UartModelKind::k16550A);
  LoopbackLine& AttachLoopback(int port, UartModelKind kind = UartModelKind::k16550A,
                               std::size_t capacity = LoopbackLine::kDefaultCapacity);

  // Ticks since the machine started.
  int32_t Elapsed() const;
  // Lets time pass until Elapsed() >= `elapsed`, through the idle call.
  void RunUntil(int32_t elapsed);
  // Deterministic mode: how far one idle call may move the clock (default
  // 1 tick, so timed waits end at their exact tick); it stops early at the
  // next scripted event.
  void SetMaxIdleStep(int32_t ticks) { max_step_ = ticks < 1 ? 1 : ticks; }

  Mode mode() const { return mode_; }
  // The virtual clock; nullptr in threaded mode.
  VirtualTickSource* clock() { return mode_ == Mode::kDeterministic ? &clock_ : nullptr; }

 private:
  void IdleStep(VirtualTickSource& clock);
  void ApplyDue();
  int32_t NextEventAt() const;

  const Mode mode_;
  const int32_t start_;
  mutable VirtualTickSource clock_;
  int32_t max_step_ = 1;
  mutable std::mutex peers_mutex_;
  std::vector<ScriptedLine*> peers_;
  std::thread peer_thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace talvern::platform
