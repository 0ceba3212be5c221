/*
 * Checks how line errors travel inside the received bytes. ParmrkDecoder turns the kernel's 0xFF
 * marks into an escaped stream, AddErrorsToFirst puts further error bits on the first item of such
 * a stream, and TakeEscaped reads it back as runs of bytes that share one error value. The decoder
 * keeps state between calls, because a mark may be split across reads.
 */
#include "platform/lines/parmrk_decoder.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/lines/host_line.h"

namespace talvern::platform {
namespace {

using Item = std::pair<uint8_t, uint8_t>;  // byte, line_error bits

constexpr uint8_t kBreak = line_error::kBreak | line_error::kFraming;
constexpr uint8_t kParity = line_error::kParity;

// Decodes `raw` fed `chunk` bytes at a time, then reads the escapes back.
std::vector<Item> Decode(const std::vector<uint8_t>& raw, std::size_t chunk) {
  // One decoder serves all chunks, so it can remember a mark that began in an earlier one.
  ParmrkDecoder decoder;
  decoder.SetMarkErrors(kParity);
  std::vector<uint8_t> escaped;
  for (std::size_t i = 0; i < raw.size(); i += chunk) {
    const std::size_t n = std::min(chunk, raw.size() - i);
    // The output can be longer than the chunk, for instance when the last byte of a mark arrives
    // alone, so room for the growth is added.
    std::vector<uint8_t> out(n + ParmrkDecoder::kMaxGrowth);
    out.resize(decoder.Decode(raw.data() + i, n, out.data()));
    escaped.insert(escaped.end(), out.begin(), out.end());
  }
  std::vector<Item> items;
  std::size_t at = 0;
  while (at < escaped.size()) {
    uint8_t buf[64], errors;
    std::size_t used;
    const std::size_t got = TakeEscaped(escaped.data() + at, escaped.size() - at, buf, sizeof buf, errors, used);
    // Zero means that what is left is not a whole item. Without this exit the loop would spin, as
    // `at` would not advance.
    if (got == 0) break;
    for (std::size_t k = 0; k < got; ++k) items.emplace_back(buf[k], errors);
    // Advances by the escaped bytes consumed, which can exceed `got`: a clean 0xFF takes two of
    // them.
    at += used;
  }
  EXPECT_EQ(at, escaped.size()) << "escapes left half-read";
  return items;
}

TEST(ParmrkDecoder, TurnsKernelMarksIntoBytesWithErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> raw;
    std::vector<Item> expected;
  };
  const std::vector<Case> cases = {
      {"clean bytes", {'a', 0x00, 0x7F, 0xFE}, {{'a', 0}, {0x00, 0}, {0x7F, 0}, {0xFE, 0}}},
      {"doubled 0xFF is one data byte", {0xFF, 0xFF}, {{0xFF, 0}}},
      {"0xFF 0xFF then 0x00 stays data", {0xFF, 0xFF, 0x00, 'x'}, {{0xFF, 0}, {0x00, 0}, {'x', 0}}},
      {"bad character", {'a', 0xFF, 0x00, 'Q', 'b'}, {{'a', 0}, {'Q', kParity}, {'b', 0}}},
      {"bad 0xFF", {0xFF, 0x00, 0xFF}, {{0xFF, kParity}}},
      {"break", {0xFF, 0x00, 0x00}, {{0x00, kBreak}}},
      {"two marks back to back", {0xFF, 0x00, 0x00, 0xFF, 0x00, 'z'}, {{0x00, kBreak}, {'z', kParity}}},
      {"stray 0xFF is dropped", {0xFF, 'k'}, {{'k', 0}}},
      {"incomplete mark held back", {'a', 0xFF, 0x00}, {{'a', 0}}},
  };
  for (const Case& c : cases) {
    // Small chunks cut the marks apart. Fed by twos, 'a' 0xFF | 0x00 'Q' | 'b' must still give
    // 'a', 'Q' with a parity error, and 'b'.
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), c.raw.size()}) {
      EXPECT_EQ(Decode(c.raw, chunk), c.expected) << c.what << ", fed " << chunk << " at a time";
    }
  }
}

TEST(ParmrkDecoder, CountedErrorsMarkTheNextByte) {
  constexpr uint8_t kOverrun = line_error::kOverrun;
  struct Case {
    const char* what;
    std::vector<uint8_t> escaped;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"clean byte gets a mark", {'a', 'b'}, {kRxEscape, kOverrun, 'a', 'b'}},
      {"clean 0xFF gets a mark", {kRxEscape, kRxEscape, 'b'}, {kRxEscape, kOverrun, 0xFF, 'b'}},
      {"marked byte adds the bit", {kRxEscape, kParity, 'q'}, {kRxEscape, kParity | kOverrun, 'q'}},
      {"nothing to mark", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf = c.escaped;
    // AddErrorsToFirst works in place and may lengthen the data: marking a clean 'a' turns one
    // byte into three. It returns the new length, or 0 for empty input.
    buf.resize(buf.size() + kMarkGrowth);
    buf.resize(AddErrorsToFirst(buf.data(), c.escaped.size(), kOverrun));
    EXPECT_EQ(buf, c.expected) << c.what;
  }
}

TEST(ParmrkDecoder, CleanRunStopsAtAnEscapeAndAtMax) {
  const uint8_t escaped[] = {'a', 'b', 'c', kRxEscape, kRxEscape, 'd'};
  uint8_t out[8], errors;
  std::size_t used;
  // The limit of 2 ends the run after "ab"; with room for 8 it ends after "abc", where the escape
  // begins.
  EXPECT_EQ(TakeEscaped(escaped, sizeof escaped, out, 2, errors, used), 2u);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(TakeEscaped(escaped, sizeof escaped, out, 8, errors, used), 3u);
  EXPECT_EQ(TakeEscaped(escaped + 3, 1, out, 8, errors, used), 0u) << "half an escape is not an item";
}

}  // namespace
}  // namespace talvern::platform
