#include "app/zmodem_detector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace talvern {
namespace {

// Where in `stream` the detector reports a peer: (index of the byte, peer).
std::vector<std::pair<std::size_t, ZmodemPeer>> Matches(const std::string& stream) {
  ZmodemDetector d;
  std::vector<std::pair<std::size_t, ZmodemPeer>> found;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const ZmodemPeer peer = d.Feed(static_cast<uint8_t>(stream[i]));
    if (peer != ZmodemPeer::kNone) {
      found.emplace_back(i, peer);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.Header()), d.HeaderSize()), stream.substr(i - 5, 6));
    }
  }
  return found;
}

TEST(ZmodemDetectorTest, FindsSendersAndReceiversAndNothingElse) {
  using P = std::vector<std::pair<std::size_t, ZmodemPeer>>;
  const auto S = ZmodemPeer::kSender;
  const auto R = ZmodemPeer::kReceiver;
  struct Case {
    std::string stream;
    P expected;
  } cases[] = {
      // What sz and rz put on the line first.
      {"rz\r**\x18" "B00000000000000\r\x8a\x11", {{8, S}}},
      {"**\x18" "B0100000023be50\r\x8a\x11", {{5, R}}},
      {"***\x18" "B00", {{6, S}}},
      {"**\x18" "B0**\x18" "B01", {{10, R}}},      // a broken header, then a whole one
      {"**\x18" "B00**\x18" "B00", {{5, S}, {11, S}}},
      {"*\x18" "B00", {}},
      {"**\x18" "B02", {}},                         // another frame type
      {"**\x18" "A00", {}},                         // a binary header is not an opening
      {"** B00", {}},
      {"say **bold** B00 and B01", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Matches(c.stream), c.expected) << c.stream;
}

TEST(ZmodemDetectorTest, ReportsExactlyWhereTheLastSixBytesAreAnOpening) {
  // Openings cut short at every length and with every ending, among stray
  // pads, ZDLEs and header letters.
  const std::string alphabet = "**\x18" "B01A2x";
  const std::string endings = "012*";
  std::mt19937 gen(20);
  std::string stream;
  while (stream.size() < 200000) {
    if (gen() % 4 == 0) {
      const std::string opening = std::string("**\x18" "B0") + endings[gen() % endings.size()];
      stream += opening.substr(0, 1 + gen() % opening.size());
    } else {
      stream += alphabet[gen() % alphabet.size()];
    }
  }
  ZmodemDetector d;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const ZmodemPeer peer = d.Feed(static_cast<uint8_t>(stream[i]));
    const std::string last = i >= 5 ? stream.substr(i - 5, 6) : "";
    const ZmodemPeer want = last == "**\x18" "B00" ? ZmodemPeer::kSender
                            : last == "**\x18" "B01" ? ZmodemPeer::kReceiver
                                                     : ZmodemPeer::kNone;
    ASSERT_EQ(peer, want) << "at " << i;
    matches += peer != ZmodemPeer::kNone;
  }
  EXPECT_GT(matches, 1000u);
}

}  // namespace
}  // namespace talvern
