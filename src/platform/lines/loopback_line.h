#pragma once
// A loopback plug: every byte sent comes back as received, a break comes
// back as a break, CTS and DSR are on. The queue is bounded, so a sender
// that outruns the reader sees a full host queue.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/lines/host_line.h"

namespace talvern::platform {

class LoopbackLine final : public HostLine {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;
  explicit LoopbackLine(std::size_t capacity = kDefaultCapacity);

  std::string Describe() const override { return "loopback"; }
  void SetListener(LineListener* listener) override;
  std::size_t Write(const uint8_t* data, std::size_t n) override;
  std::size_t TxQueued() const override { return 0; }
  std::size_t Read(uint8_t* data, std::size_t max, uint8_t& errors) override;
  std::size_t RxAvailable() const override;
  uint8_t Signals() const override;
  void SetControlLines(bool dtr, bool rts) override;
  void Configure(const LineSettings& settings) override;
  void SetBreak(bool on) override;
  uint8_t Controls() const override { return line_control::kDtr | line_control::kBreak; }

  // Test side: drive the modem lines (e.g. flap CTS).
  void SetSignals(uint8_t signals);
  bool dtr() const;
  bool rts() const;
  LineSettings settings() const;
  int configure_calls() const;

 private:
  LineListener* Listener() const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> ring_;
  std::size_t head_ = 0;  // next byte to read
  std::size_t count_ = 0;
  uint64_t read_total_ = 0;
  std::deque<uint64_t> breaks_;  // stream positions of break bytes
  bool writer_blocked_ = false;
  uint8_t signals_ = line_signal::kCts | line_signal::kDsr;
  bool dtr_ = false;
  bool rts_ = false;
  LineSettings settings_{};
  int configure_calls_ = 0;
  LineListener* listener_ = nullptr;
};

std::unique_ptr<HostLine> MakeLoopbackLine();

}  // namespace talvern::platform
