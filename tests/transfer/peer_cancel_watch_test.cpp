// The end of a cancelled sender's stream: its own cancel.
#include "transfer/peer_cancel_watch.h"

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

}  // namespace
}  // namespace talvern
