// libFuzzer entry for the ZMODEM receiver: the first input byte says how
// much of the rest is the file information, which arrives in a correctly
// framed ZFILE; what follows comes raw, in answer to the receiver's first
// ZRPOS. Whatever the sender claims, the engine ends on the virtual clock and
// writes nothing outside its receive directory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "testing/zmodem_wire.h"
#include "transfer/zmodem/zmodem_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvern;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string info = input.substr(0, data[0]);
  fuzz::ReceiverHarness harness;
  harness.Script({testing::BinaryHeader(zmodem::ZFILE) + testing::Subpacket(info, zmodem::ZCRCW),
                  input.substr(info.size()), testing::HexHeader(zmodem::ZFIN)});
  ZmodemEngine engine(harness.port());
  engine.SetFileManagement(true, false, zmodem::ZMCLOB);
  harness.Receive(engine);
  return 0;
}
