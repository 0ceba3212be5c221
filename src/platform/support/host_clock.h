#pragma once
// The host's monotonic clock, for the platform's own timing (the emulated
// PC's ticks are built on it; elapsed-time checks read it directly).
#include <time.h>

#include <cstdint>

namespace talvern::platform {

inline int64_t MonotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline uint64_t MonotonicMilliseconds() { return uint64_t(MonotonicNanoseconds() / 1'000'000); }

}  // namespace talvern::platform
