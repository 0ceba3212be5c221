#pragma once
// lrzsz's sz writes its cancel straight to the line while the end of its
// last subpacket still sits in its output buffer, which goes out as it
// exits, right behind the cancel.
#include <cstddef>
#include <cstdint>

namespace talvern {

// The bytes up to and including a subpacket end (ZDLE, the end letter, the
// escaped check of `check_bytes` bytes, and ZCRCW's XON) at the front of
// `bytes`; 0 when no whole subpacket end is there.
std::size_t SenderRestLength(const uint8_t* bytes, std::size_t n, std::size_t check_bytes);

}  // namespace talvern
