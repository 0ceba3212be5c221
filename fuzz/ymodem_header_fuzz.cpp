// libFuzzer entry for the YMODEM receiver's block 0: the input (up to 1024
// bytes) arrives as a correctly framed header, whatever follows it comes raw.
// Whatever the sender claims, the engine ends on the virtual clock and
// writes nothing outside its receive directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "testing/xmodem_frames.h"
#include "transfer/ymodem_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string header = input.substr(0, 1024);
  talvern::fuzz::ReceiverHarness harness;
  harness.Script({talvern::testing::XmodemBlock(0, header, true), input.substr(header.size()), "\x04", "\x04"});
  talvern::YmodemEngine engine(harness.port(), true, false);
  harness.Receive(engine);
  return 0;
}
