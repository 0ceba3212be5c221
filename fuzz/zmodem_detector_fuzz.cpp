// Fuzz target for the ZMODEM opening detector: it reports a peer exactly
// when the last six bytes are "**" ZDLE "B00" or "**" ZDLE "B01", and then
// holds those six bytes.
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/zmodem_detector_fuzz.cpp src/app/zmodem_detector.cpp -o zmodem_detector_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/zmodem_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kSender[] = {'*', '*', 0x18, 'B', '0', '0'};
  static const uint8_t kReceiver[] = {'*', '*', 0x18, 'B', '0', '1'};
  talvern::ZmodemDetector detector;
  for (size_t i = 0; i < size; ++i) {
    const talvern::ZmodemPeer peer = detector.Feed(data[i]);
    const uint8_t* last = i >= 5 ? data + i - 5 : nullptr;
    const bool sender = last && std::memcmp(last, kSender, 6) == 0;
    const bool receiver = last && std::memcmp(last, kReceiver, 6) == 0;
    if ((peer == talvern::ZmodemPeer::kSender) != sender) std::abort();
    if ((peer == talvern::ZmodemPeer::kReceiver) != receiver) std::abort();
    if (peer != talvern::ZmodemPeer::kNone && std::memcmp(detector.Header(), last, 6) != 0) std::abort();
  }
  return 0;
}
