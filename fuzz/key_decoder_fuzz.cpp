// libFuzzer entry for the key decoder. Each input byte pair is (gap, byte):
// the low bits of the first give the milliseconds since the previous byte, so
// the fuzzer explores timeouts as well as sequences. Checks the decoder's
// promises: bounded output, no NUL character keys, a deadline whenever it is
// neither idle nor inside a paste (which may last as long as the user's
// clipboard), and back to idle once time runs out unless a paste is open.
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/key_decoder_fuzz.cpp src/platform/key_decoder.cpp \
//     src/platform/cp437.cpp -o key_decoder_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/console/key_decoder.h"

namespace {

void Check(const talvern::platform::DecodedKeys& keys) {
  if (keys.count < 0 || keys.count > talvern::platform::DecodedKeys::kCapacity) std::abort();
  for (int i = 0; i < keys.count; ++i) {
    // An extended key always has a scan code; a character key never has one.
    if (keys.keys[i].ch == 0 && keys.keys[i].scan == 0) std::abort();
    if (keys.keys[i].ch != 0 && keys.keys[i].scan != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvern::platform::KeyDecoder::Options options;
  options.shift_function_keys_from_f11 = size > 0 && (data[0] & 1);
  talvern::platform::KeyDecoder decoder(options);
  uint64_t now = 0;
  for (size_t i = 0; i + 1 < size; i += 2) {
    now += data[i] & 0x3F;  // 0..63 ms: either side of the Esc timeout
    if (const auto deadline = decoder.Deadline(); deadline && *deadline <= now) Check(decoder.Expire(now));
    Check(decoder.Feed(data[i + 1], now));
    if (!decoder.Idle() && !decoder.InPaste() && !decoder.Deadline()) std::abort();
  }
  Check(decoder.Expire(now + 10'000));
  if (!decoder.Idle() && !decoder.InPaste()) std::abort();
  return 0;
}
