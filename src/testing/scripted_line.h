#pragma once
// An in-process far end for tests: the test makes bytes, line errors, breaks
// and modem-line changes arrive, sees what the UART sent, and can bound what
// it takes (a full host queue). Events can also be scheduled at ticks and
// applied as time passes (see SimulatedMachine).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lines/host_line.h"

namespace talvern::platform {

struct ScriptEvent {
  enum class Kind { kBytes, kError, kBreak, kSignals };
  Kind kind = Kind::kBytes;
  std::string bytes;  // kBytes
  uint8_t value = 0;  // kError: the byte; kSignals: line_signal bits
  uint8_t errors = 0; // kError: line_error bits

  static ScriptEvent Bytes(std::string_view bytes) { return {Kind::kBytes, std::string(bytes), 0, 0}; }
  static ScriptEvent Error(uint8_t byte, uint8_t errors) { return {Kind::kError, {}, byte, errors}; }
  static ScriptEvent Break() { return {Kind::kBreak, {}, 0, 0}; }
  static ScriptEvent Signals(uint8_t signals) { return {Kind::kSignals, {}, signals, 0}; }
};

class ScriptedLine final : public HostLine {
 public:
  // Starts with CTS, DSR and DCD on and an unbounded host queue.
  ScriptedLine();

  // HostLine, used by the UART model.
  std::string Describe() const override { return "scripted"; }
  void SetListener(LineListener* listener) override;
  std::size_t Write(const uint8_t* data, std::size_t n) override;
  std::size_t TxQueued() const override;
  std::size_t Read(uint8_t* data, std::size_t max, uint8_t& errors) override;
  std::size_t RxAvailable() const override;
  uint8_t Signals() const override;
  void SetControlLines(bool dtr, bool rts) override;
  void Configure(const LineSettings& settings) override;
  void SetBreak(bool on) override;
  void EndOutputRun() override;
  // What was sent and not yet taken by the test is dropped, as a line's
  // queue would be.
  void DiscardOutput() override;
  uint8_t Controls() const override { return line_control::kDtr | line_control::kBreak; }

  // The far end, now.
  void Apply(const ScriptEvent& event);
  void Receive(std::string_view bytes) { Apply(ScriptEvent::Bytes(bytes)); }
  // Each byte with the same line_error bits (read one at a time).
  void Receive(std::string_view bytes, uint8_t errors);
  void SetSignals(uint8_t signals) { Apply(ScriptEvent::Signals(signals)); }
  // RI on and off again before anyone looks: only the trailing-edge delta shows.
  void PulseRing();
  // At most `bytes` sent and not yet taken by the test; 0 = a full queue.
  void SetTxCapacity(std::size_t bytes);
  // Everything sent comes straight back as received, while fewer than
  // `capacity` bytes wait to be read (the rest is refused); 0 turns it off.
  void SetLoopback(std::size_t capacity);
  // Called with every run the UART sends (with the CPU lock held: it may
  // call Receive/Apply, nothing that waits).
  void OnSent(std::function<void(ScriptedLine&, std::string_view)> hook);

  // Timed events, in ticks from the script's start.
  void Schedule(int32_t at, ScriptEvent event);
  // Applies every event due at `elapsed`; returns how many.
  int RunDue(int32_t elapsed);
  // The time of the next scheduled event, or -1.
  int32_t NextEventAt() const;

  // What the UART did.
  std::string TakeSent();
  std::size_t sent_total() const;
  bool dtr() const;
  bool rts() const;
  bool break_on() const;
  int breaks_sent() const;
  // Every SetBreak, in order.
  std::vector<bool> break_calls() const;
  LineSettings settings() const;
  int configure_calls() const;
  int control_line_calls() const;
  // How often DTR or RTS changed: a drop and a rise count two.
  int control_changes() const;
  // Ends of output runs heard, and how many bytes had been sent at the last.
  int output_run_ends() const;
  std::size_t sent_at_run_end() const;
  // DiscardOutput calls, and the bytes they dropped.
  int discards() const;
  std::size_t discarded() const;

 private:
  struct Timed {
    int32_t at;
    uint64_t order;
    ScriptEvent event;
  };

  mutable std::mutex mutex_;
  LineListener* listener_ = nullptr;
  std::deque<uint8_t> rx_;
  std::deque<std::pair<uint64_t, uint8_t>> rx_errors_;  // stream position, bits
  uint64_t rx_read_ = 0;
  std::string sent_;
  std::size_t sent_total_ = 0;
  std::size_t tx_capacity_ = SIZE_MAX;
  bool writer_blocked_ = false;
  uint8_t signals_ = line_signal::kCts | line_signal::kDsr | line_signal::kDcd;
  bool dtr_ = false;
  bool rts_ = false;
  bool break_on_ = false;
  std::vector<bool> break_calls_;
  std::size_t loopback_capacity_ = 0;
  int breaks_sent_ = 0;
  LineSettings settings_{};
  int configure_calls_ = 0;
  int control_line_calls_ = 0;
  int control_changes_ = 0;
  int output_run_ends_ = 0;
  std::size_t sent_at_run_end_ = 0;
  int discards_ = 0;
  std::size_t discarded_ = 0;
  std::function<void(ScriptedLine&, std::string_view)> on_sent_;
  std::vector<Timed> schedule_;
  uint64_t next_order_ = 0;
};

}  // namespace talvern::platform
