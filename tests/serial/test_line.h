/*
 * Connects a UART model and a test through one mutex: the UART uses the HostLine calls, the test
 * feeds, sets and inspects. Incoming bytes wait in a queue, each with its own error bits, and
 * outgoing ones gather in a string. News is announced to the listener after the lock is released,
 * so a listener that calls back into the line does not deadlock. Queries return copies, which stay
 * valid while other threads go on.
 */
#pragma once
// A host line the tests drive by hand: bytes (with receive errors) fed to the
// UART, modem lines set, everything the UART sends and does to its lines
// recorded. With `loopback` every byte sent comes back (bounded queue).
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/lines/host_line.h"

namespace talvern::testing {

class TestLine final : public platform::HostLine {
 public:
  explicit TestLine(bool loopback = false, std::size_t loop_capacity = 1 << 16)
      : loopback_(loopback), loop_capacity_(loop_capacity) {}

  std::string Describe() const override { return "test line"; }
  void SetListener(platform::LineListener* listener) override {
    std::lock_guard lock(mutex_);
    listener_ = listener;
  }

  std::size_t Write(const uint8_t* data, std::size_t n) override {
    // Stays null unless bytes were looped back, since plain sending gives the UART nothing to
    // read.
    platform::LineListener* notify = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (loopback_) {
        // Feed ignores the capacity, so the queue can be longer than it. The inner min keeps the
        // unsigned subtraction from wrapping: capacity 10 with 12 queued gives 10 - 10 = 0.
        const std::size_t room = loop_capacity_ - std::min(loop_capacity_, rx_.size());
        n = std::min(n, room);
        for (std::size_t i = 0; i < n; ++i) rx_.push_back({data[i], 0});
        if (n) notify = listener_;
      } else {
        // The limit applies to bytes not yet taken. With limit 8 and 5 held, a write of 6 accepts
        // 3; TakeSent makes room again.
        if (tx_limit_ != 0) n = std::min(n, tx_limit_ - std::min(tx_limit_, sent_.size()));
        sent_.append(reinterpret_cast<const char*>(data), n);
      }
    }
    if (notify) notify->LineRxReady();
    // May be less than offered; the rest is not kept here.
    return n;
  }
  // Write disposes of its bytes at once, so none are left waiting.
  std::size_t TxQueued() const override { return 0; }

  std::size_t Read(uint8_t* data, std::size_t max, uint8_t& errors) override {
    std::lock_guard lock(mutex_);
    errors = 0;
    std::size_t n = 0;
    // A byte with errors is returned alone, so `errors` belongs to exactly one byte. A queue of a,
    // b, bad x, c is read as "ab", then x, then c. `max` must be at least 1.
    if (!rx_.empty() && rx_.front().errors) {
      data[0] = rx_.front().byte;
      errors = rx_.front().errors;
      rx_.pop_front();
      return 1;
    }
    while (n < max && !rx_.empty() && rx_.front().errors == 0) {
      data[n++] = rx_.front().byte;
      rx_.pop_front();
    }
    return n;
  }
  std::size_t RxAvailable() const override {
    std::lock_guard lock(mutex_);
    return rx_.size();
  }

  uint8_t Signals() const override {
    std::lock_guard lock(mutex_);
    return signals_;
  }
  void SetControlLines(bool dtr, bool rts) override {
    std::lock_guard lock(mutex_);
    // Repeating the current state does not count, and changing both lines in one call counts once.
    if (dtr != dtr_ || rts != rts_) ++control_changes_;
    dtr_ = dtr;
    rts_ = rts;
  }
  void Configure(const platform::LineSettings& settings) override {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  void SetBreak(bool on) override {
    std::lock_guard lock(mutex_);
    breaks_.push_back(on);
  }

  // Test side.
  void Feed(std::string_view bytes, uint8_t errors = 0) {
    platform::LineListener* notify;
    {
      std::lock_guard lock(mutex_);
      // Each byte of the call gets the same error bits.
      for (char c : bytes) rx_.push_back({static_cast<uint8_t>(c), errors});
      notify = listener_;
    }
    if (notify) notify->LineRxReady();
  }
  void FeedRepeated(uint8_t byte, std::size_t count) {
    Feed(std::string(count, static_cast<char>(byte)));
  }
  void SetSignals(uint8_t signals) {
    platform::LineListener* notify;
    uint8_t deltas = 0;
    {
      std::lock_guard lock(mutex_);
      const uint8_t changed = signals_ ^ signals;
      if (changed & platform::line_signal::kCts) deltas |= 0x01;
      if (changed & platform::line_signal::kDsr) deltas |= 0x02;
      // Ring indicator reports its falling edge only: raising it gives no delta, dropping it gives
      // 0x04. The other three report a change in either direction.
      if ((signals_ & platform::line_signal::kRi) && !(signals & platform::line_signal::kRi)) deltas |= 0x04;
      if (changed & platform::line_signal::kDcd) deltas |= 0x08;
      signals_ = signals;
      notify = listener_;
    }
    // Called even with deltas 0. The new state is already stored, so Signals answers with it
    // during the call.
    if (notify) notify->LineSignalsChanged(deltas);
  }
  std::string TakeSent() {
    std::lock_guard lock(mutex_);
    std::string out;
    // Taking and emptying happen under one lock, so a byte written meanwhile is neither lost nor
    // returned twice.
    out.swap(sent_);
    return out;
  }
  std::size_t SentSize() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  // 0 = unlimited.
  void SetTxLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    tx_limit_ = limit;
  }
  std::vector<bool> Breaks() const {
    std::lock_guard lock(mutex_);
    return breaks_;
  }
  bool rts() const {
    std::lock_guard lock(mutex_);
    return rts_;
  }
  bool dtr() const {
    std::lock_guard lock(mutex_);
    return dtr_;
  }
  // How often DTR or RTS changed: a drop and a rise count two.
  int control_changes() const {
    std::lock_guard lock(mutex_);
    return control_changes_;
  }
  platform::LineSettings settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

 private:
  struct Received {
    uint8_t byte;
    uint8_t errors;
  };

  // Mutable because the const queries lock it too.
  mutable std::mutex mutex_;
  platform::LineListener* listener_ = nullptr;
  const bool loopback_;
  const std::size_t loop_capacity_;
  std::deque<Received> rx_;
  std::string sent_;
  std::size_t tx_limit_ = 0;
  // CTS, DSR and DCD start up, so a test sees a ready remote without setting anything.
  uint8_t signals_ = platform::line_signal::kCts | platform::line_signal::kDsr | platform::line_signal::kDcd;
  bool dtr_ = false;
  bool rts_ = false;
  int control_changes_ = 0;
  platform::LineSettings settings_{};
  std::vector<bool> breaks_;
};

}  // namespace talvern::testing
