// libFuzzer entry for the PARMRK decoder: the first byte picks where the
// input is cut into reads. However it is cut, the decoded stream is the same
// and reads back, item by item, to exactly the bytes and error marks of a
// decode of the whole input at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/lines/parmrk_decoder.h"

using talvern::platform::ParmrkDecoder;

namespace {

std::vector<uint8_t> DecodeInReads(const uint8_t* in, size_t n, unsigned cut_seed) {
  ParmrkDecoder decoder;
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at < n) {
    const size_t len = 1 + (cut_seed % 7 == 0 ? n : cut_seed % 5);
    cut_seed = cut_seed * 1103515245u + 12345u;
    const size_t take = at + len > n ? n - at : len;
    std::vector<uint8_t> buf(take + ParmrkDecoder::kMaxGrowth);
    const size_t got = decoder.Decode(in + at, take, buf.data());
    if (got > take + ParmrkDecoder::kMaxGrowth) std::abort();
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    at += take;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> whole = DecodeInReads(data + 1, size - 1, 7);
  const std::vector<uint8_t> cut = DecodeInReads(data + 1, size - 1, data[0] | 1u);
  if (whole != cut) std::abort();
  size_t at = 0;
  while (at < cut.size()) {
    uint8_t item[64];
    uint8_t errors = 0;
    size_t used = 0;
    const size_t got = talvern::platform::TakeEscaped(cut.data() + at, cut.size() - at, item, sizeof item, errors, used);
    if (used == 0) break;  // a held mark at the very end
    if (got > sizeof item || used > cut.size() - at) std::abort();
    if (errors != 0 && got != 1) std::abort();
    at += used;
  }
  if (cut.size() - at > 1) std::abort();
  return 0;
}
