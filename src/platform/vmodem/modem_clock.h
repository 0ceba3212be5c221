#pragma once
// Where the virtual modem reads the time for its guard times, rings and
// dial time-outs: the host's monotonic clock, or one a test moves by hand.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/support/host_clock.h"

namespace talvern::platform {

class ModemClock {
 public:
  virtual ~ModemClock() = default;
  virtual int64_t NowNanoseconds() = 0;
  // The modem's wake-up. A clock moved by hand calls it after each move, so
  // the modem looks at its deadlines then; the host clock needs none.
  virtual void SetWaker(std::function<void()> /*waker*/) {}
};

class HostModemClock final : public ModemClock {
 public:
  int64_t NowNanoseconds() override { return MonotonicNanoseconds(); }
};

}  // namespace talvern::platform
