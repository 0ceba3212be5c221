#pragma once
// The part every descriptor-backed line shares: the pump with its queues,
// the description and the modem-line image. A kind of line adds how it
// connects and what a hang-up means.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/lines/fd_line_pump.h"
#include "platform/lines/host_line.h"

namespace talvern::platform {

// CTS and DSR on, RI off: what a line without modem lines reports.
inline constexpr uint8_t kNoModemLines = line_signal::kCts | line_signal::kDsr;

// MSR delta bits for a change from `before` to `after` (RI counts on its
// trailing edge, as the 8250 does).
uint8_t SignalDeltas(uint8_t before, uint8_t after);

// What a terminal's output queue or a socket's send queue still holds
// (TIOCOUTQ and SIOCOUTQ are the same request); 0 for any other descriptor.
std::size_t KernelOutputQueue(int fd);

class PumpedLine : public HostLine, protected PumpEvents {
 public:
  std::string Describe() const override { return description_; }
  void SetListener(LineListener* listener) override { pump_.SetListener(listener); }
  std::size_t Write(const uint8_t* data, std::size_t n) override { return pump_.Write(data, n); }
  std::size_t WriteInRun(const uint8_t* data, std::size_t n) override { return pump_.Write(data, n, true); }
  std::size_t TxQueued() const override { return pump_.TxQueued(); }
  void EndOutputRun() override { pump_.EndOutputRun(); }
  void DiscardOutput() override { pump_.DiscardOutput(); }
  std::size_t Read(uint8_t* data, std::size_t max, uint8_t& errors) override {
    return pump_.Read(data, max, errors);
  }
  std::size_t RxAvailable() const override { return pump_.RxAvailable(); }
  uint8_t Signals() const override { return signals_.load(); }
  void SetControlLines(bool, bool) override {}
  void Configure(const LineSettings&) override {}
  void SetBreak(bool) override {}

 protected:
  PumpedLine(std::string description, uint8_t signals, const PumpOptions& options = {});
  // Kinds call this first in their destructors, before their descriptors go.
  void StopPump() { pump_.Stop(); }

  // New modem lines; the listener hears the deltas (plus `extra_deltas`, for
  // pulses that came and went between two looks).
  void UpdateSignals(uint8_t signals, uint8_t extra_deltas = 0);
  void SetCarrier(bool up);
  // What EndReason says from now on; empty when the far end is back.
  void SetEndReason(std::string reason);
  std::string EndReason() const override;

  FdLinePump pump_;
  std::string description_;

 private:
  std::atomic<uint8_t> signals_;
  mutable std::mutex end_mutex_;
  std::string end_reason_;
};

}  // namespace talvern::platform
