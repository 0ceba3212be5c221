#pragma once
// A clock for the virtual modem that moves only when a test says so, so its
// guard times, rings and time-outs pass without the test sleeping through
// them. Moving it wakes the modem to look at its deadlines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/vmodem/modem_clock.h"

namespace talvern::testing {

class ManualModemClock final : public platform::ModemClock {
 public:
  int64_t NowNanoseconds() override { return now_.load(); }
  void SetWaker(std::function<void()> waker) override {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }
  void Advance(std::chrono::nanoseconds by) {
    now_ += by.count();
    std::lock_guard lock(mutex_);
    if (waker_) waker_();
  }

 private:
  std::atomic<int64_t> now_{1'000'000'000'000};
  std::mutex mutex_;
  std::function<void()> waker_;
};

}  // namespace talvern::testing
