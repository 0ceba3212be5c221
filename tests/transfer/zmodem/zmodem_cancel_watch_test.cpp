// The end of a cancelled sender's stream: its own cancel, and the rest of
// its last subpacket that lrzsz lets out as it exits.
#include "transfer/zmodem/zmodem_cancel_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern {
namespace {

const std::string kCans(10, '\x18');
const std::string kErase(10, '\b');

// Where the first byte after the peer's cancel is, or npos.
std::size_t CancelEnd(const std::string& bytes) {
  PeerCancelWatch watch;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (watch.Feed(static_cast<uint8_t>(bytes[i]))) return i;
  }
  return std::string::npos;
}

TEST(PeerCancelWatch, TheStreamEndsAfterFiveCansAndTheirBackspaces) {
  const std::size_t none = std::string::npos;
  struct Case {
    std::string bytes;
    std::size_t end;
  } cases[] = {
      {"data" + kCans + kErase + "bbs> ", 24},
      {kCans + "text", 10},
      {std::string(5, '\x18') + "x", 5},
      // A ZDLE after the backspaces begins what follows.
      {kCans + kErase + "\x18h", 20},
      // Escapes and a short run of CANs are the stream's own.
      {"\x18X\x18\x18\x18\x18" "abc", none},
      {"\x18\x18\x18\x18x\x18" "abc", none},
      {kCans + kErase, none},
  };
  for (const Case& c : cases) EXPECT_EQ(CancelEnd(c.bytes), c.end) << ::testing::PrintToString(c.bytes);
}

TEST(PeerCancelWatch, TheSendersRestEndsWithASubpacketEndAndItsCheck) {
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
