// The rest of its last subpacket that lrzsz's sz lets out behind its cancel.
#include "transfer/zmodem/zmodem_sender_rest.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern {
namespace {

TEST(ZmodemSenderRest, TheSendersRestEndsWithASubpacketEndAndItsCheck) {
  struct Case {
    std::string bytes;
    std::size_t check_bytes, rest;
  } cases[] = {
      // As lrzsz's sz left it behind its cancel, then its shell's text.
      {"\x18h\xe7\x06k\x18\xd1sz done", 4, 7},
      {"abc\x18i\x01\x02\x03\x04$ ", 4, 9},
      {"\x18k\x01\x02\x11$ ", 2, 5},  // ZCRCW's XON with it
      {"\x18j\x18Q\x02rest", 2, 5},
      {"plain text\r\n", 4, 0},
      {"\x18h\x01\x02", 4, 0},  // its check not all there
      {"\x18X", 4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SenderRestLength(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.check_bytes),
              c.rest)
        << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace talvern
