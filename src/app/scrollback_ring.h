#pragma once
// The scroll-back: every row that leaves the top of the terminal window,
// cells and attributes as the screen held them, the oldest dropped once the
// ring is full. Rows are counted from the first ever kept, so a view can stay
// on the same lines while new ones come in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/console/text_screen.h"

namespace talvern {

class ScrollbackRing {
 public:
  static constexpr std::size_t kDefaultLines = 10000;
  static constexpr std::size_t kMostLines = 1000000;  // 160 MB of cells
  static constexpr int kColumns = platform::kScreenColumns;
  using Row = std::array<platform::ScreenCell, kColumns>;

  explicit ScrollbackRing(std::size_t capacity = kDefaultLines) { SetCapacity(capacity); }

  // Keeps `columns` cells of `row` (more are cut, fewer filled with blanks).
  void Push(const platform::ScreenCell* row, int columns);
  // Keeps the newest rows that fit; 0 keeps none. Above kMostLines, kMostLines.
  void SetCapacity(std::size_t lines);
  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const { return size_; }
  void Clear();

  // The number of the oldest row still kept, and one past the newest.
  uint64_t First() const { return pushed_ - size_; }
  uint64_t End() const { return pushed_; }
  // Row `number` (First() <= number < End()).
  const Row& At(uint64_t number) const;

  // The first row from `from` on (towards newer rows when `forward`, older
  // when not, `from` included) whose text holds `text`, letter case aside.
  std::optional<uint64_t> Find(std::string_view text, uint64_t from, bool forward) const;

  // Whether a row's text holds `text`, letter case aside.
  static bool RowHolds(const platform::ScreenCell* row, int columns, std::string_view text);

 private:
  std::vector<Row> rows_;  // grows to capacity_, then wraps
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t next_ = 0;  // where the next row goes once full
  uint64_t pushed_ = 0;
};

}  // namespace talvern
