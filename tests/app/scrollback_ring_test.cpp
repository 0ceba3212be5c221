/*
 * Checks the ring that keeps rows scrolled off the window, and the detector that finds the byte
 * completing a window clear. Rows are numbered by the order they were pushed, from 0, and keep
 * that number when older rows are dropped or the capacity changes; First() is the oldest row kept
 * and End() is one past the newest. The detector carries a half-read sequence from one Find call
 * to the next, so blocks have to be passed in order and without gaps.
 */
#include "app/scrollback_ring.h"

#include <gtest/gtest.h>

#include <string>

#include "app/window_clear_detector.h"

namespace talvern {
namespace {

// A row of `text` in attribute `attr`.
std::vector<platform::ScreenCell> RowOf(std::string_view text, uint8_t attr = 0x07) {
  std::vector<platform::ScreenCell> row;
  for (char c : text) row.push_back({static_cast<uint8_t>(c), attr});
  return row;
}

// Rows come back filled with blanks to 80 cells, so these are cut before comparing.
std::string TextOf(const ScrollbackRing::Row& row) {
  std::string text;
  for (const auto& cell : row) text += static_cast<char>(cell.ch);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

void PushText(ScrollbackRing& ring, std::string_view text) {
  const auto row = RowOf(text);
  ring.Push(row.data(), static_cast<int>(row.size()));
}

TEST(ScrollbackRingTest, KeepsTheNewestRowsInOrderOnceItWraps) {
  ScrollbackRing ring(3);
  for (int i = 1; i <= 5; ++i) PushText(ring, "row " + std::to_string(i));
  EXPECT_EQ(ring.Size(), 3u);
  // Five pushes took numbers 0 to 4, and a capacity of 3 leaves 2 to 4. The texts count from 1,
  // hence "row 3" at number 2.
  EXPECT_EQ(ring.First(), 2u);
  EXPECT_EQ(ring.End(), 5u);
  EXPECT_EQ(TextOf(ring.At(2)), "row 3");
  EXPECT_EQ(TextOf(ring.At(3)), "row 4");
  EXPECT_EQ(TextOf(ring.At(4)), "row 5");
}

TEST(ScrollbackRingTest, RowsKeepTheirAttributesAndAreCutOrFilledToTheWidth) {
  ScrollbackRing ring;
  EXPECT_EQ(ring.Capacity(), 10000u);
  const auto coloured = RowOf("red", 0x4F);
  ring.Push(coloured.data(), 3);
  EXPECT_EQ(ring.At(0)[0], (platform::ScreenCell{'r', 0x4F}));
  EXPECT_EQ(ring.At(0)[3], (platform::ScreenCell{' ', 0x07}));
  const auto wide = RowOf(std::string(100, 'w'));
  ring.Push(wide.data(), 100);
  EXPECT_EQ(TextOf(ring.At(1)), std::string(80, 'w'));
}

TEST(ScrollbackRingTest, ResizingKeepsTheNewestRowsThatFitAndTheirNumbers) {
  struct Case {
    std::size_t capacity;
    std::size_t size;          // after the resize
    uint64_t first;
    std::size_t size_after_more;  // after six more rows
  };
  // Before the resize the ring holds numbers 2 to 5 and End() is 6. Capacity 2 drops to 4 and 5; 6
  // and 100 keep all four, then reach 6 and 4 + 6 = 10 rows. Capacity 0 keeps nothing, so First()
  // equals End() at 6, and later pushes are accepted but not stored.
  for (const Case& c : {Case{2, 2, 4, 2}, Case{6, 4, 2, 6}, Case{100, 4, 2, 10}, Case{0, 0, 6, 0}}) {
    SCOPED_TRACE(c.capacity);
    ScrollbackRing ring(4);
    for (int i = 0; i < 6; ++i) PushText(ring, "r" + std::to_string(i));  // keeps r2..r5
    ring.SetCapacity(c.capacity);
    EXPECT_EQ(ring.Size(), c.size);
    EXPECT_EQ(ring.First(), c.first);
    // Pushing began with r0, so a row's text repeats its number; a row moved to the wrong slot by
    // the resize would show here.
    for (uint64_t n = ring.First(); n < ring.End(); ++n) EXPECT_EQ(TextOf(ring.At(n)), "r" + std::to_string(n));
    // It goes on from there, wrapping at its new size.
    for (int i = 6; i < 12; ++i) PushText(ring, "r" + std::to_string(i));
    EXPECT_EQ(ring.Size(), c.size_after_more);
    for (uint64_t n = ring.First(); n < ring.End(); ++n) EXPECT_EQ(TextOf(ring.At(n)), "r" + std::to_string(n));
  }
  ScrollbackRing huge(ScrollbackRing::kMostLines + 5);
  EXPECT_EQ(huge.Capacity(), ScrollbackRing::kMostLines);
}

TEST(ScrollbackRingTest, SearchFindsTextForwardAndBackLetterCaseAside) {
  ScrollbackRing ring(5);
  for (std::string_view text : {"boot", "Kernel panic", "fs ok", "kernel ok", "login"}) PushText(ring, text);
  struct Case {
    std::string_view text;
    uint64_t from;
    bool forward;
    std::optional<uint64_t> found;
  };
  // The search includes the starting row, as "login" from 4 shows, and does not wrap round:
  // "panic" from 2 misses row 1. A start past the end, such as 9 with five rows, searches back
  // from the newest. Empty text finds nothing.
  const Case cases[] = {
      {"kernel", 0, true, 1},  {"kernel", 2, true, 3},          {"KERNEL", 4, false, 3},
      {"kernel", 2, false, 1}, {"kernel", 0, false, std::nullopt}, {"ok", 9, false, 3},
      {"panic", 2, true, std::nullopt}, {"", 0, true, std::nullopt}, {"login", 4, true, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ring.Find(c.text, c.from, c.forward), c.found) << c.text << " from " << c.from;
  }
  // Dropped rows are not found.
  PushText(ring, "last");
  PushText(ring, "again");
  // Seven pushes into five slots leave rows 2 to 6, so a forward search from the dropped row 0
  // begins at row 2 and finds "kernel ok" at 3.
  EXPECT_EQ(ring.Find("kernel", 0, true), 3u);
  EXPECT_EQ(ring.Find("boot", 6, false), std::nullopt);
}

struct ClearCase {
  std::string_view bytes;
  bool form_feed_clears;
  std::size_t at;  // npos: none
};

TEST(WindowClearDetectorTest, FindsTheByteThatClearsTheWindow) {
  using namespace std::string_view_literals;
  constexpr std::size_t kNone = std::string_view::npos;
  // The expected index is that of the final byte, so the J of a bare ESC [ 2 J is at 3. The
  // parameter must be exactly 2: 12, ?2 and 1;2 do not count. A second ESC starts the sequence
  // afresh, and a form feed counts only when the flag allows it.
  const ClearCase cases[] = {
      {"\x1b[2J", false, 3},       {"ab\x1b[2Jcd", false, 5},  {"\x1b[J", false, kNone},
      {"\x1b[1J", false, kNone},   {"\x1b[12J", false, kNone}, {"\x1b[?2J", false, kNone},
      {"\x1b[2K", false, kNone},   {"\x1b[1;2J", false, kNone}, {"\x1b\x1b[2J", false, 4},
      {"x\x0c", true, 1},          {"x\x0c", false, kNone},    {"\x1b[31m\x1b[2J", false, 8},
  };
  for (const ClearCase& c : cases) {
    // A new detector for each case keeps an unfinished sequence from leaking into the next one.
    WindowClearDetector detector;
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const std::size_t at = detector.Find(data, c.bytes.size(), c.form_feed_clears);
    // Find returns the block's length when there is no clear, which is mapped to npos to match the
    // table.
    EXPECT_EQ(at == c.bytes.size() ? kNone : at, c.at) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(WindowClearDetectorTest, ASequenceSplitAcrossBlocksIsFoundInTheBlockThatEndsIt) {
  WindowClearDetector detector;
  const uint8_t first[] = {'a', 0x1b, '['};
  const uint8_t second[] = {'2', 'J', 'b', 0x1b, '[', '2'};
  const uint8_t third[] = {'J'};
  EXPECT_EQ(detector.Find(first, 3, false), 3u);
  // The ESC [ kept from the first block is completed here, and the index counts from the start of
  // this block, not of the sequence.
  EXPECT_EQ(detector.Find(second, 6, false), 1u);
  EXPECT_EQ(detector.Find(second + 2, 4, false), 4u);  // the rest of the block, after the clear
  EXPECT_EQ(detector.Find(third, 1, false), 0u);
}

}  // namespace
}  // namespace talvern
