/*
 * Keeps the newest rows in a vector that grows to its capacity and then overwrites its oldest
 * slot. Callers name rows by a running number, which At turns into a slot, so a number stays good
 * across Push until its row is dropped.
 */
#include "app/scrollback_ring.h"

#include <algorithm>

namespace talvern {
namespace {

char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

}  // namespace

void ScrollbackRing::Push(const platform::ScreenCell* row, int columns) {
  if (capacity_ == 0) return;
  Row kept;
  kept.fill(platform::ScreenCell{});
  std::copy_n(row, std::clamp(columns, 0, kColumns), kept.begin());
  if (rows_.size() < capacity_) {
    rows_.push_back(kept);
  } else {
    rows_[next_] = kept;
    next_ = (next_ + 1) % capacity_;
  }
  size_ = rows_.size();
  ++pushed_;
}

const ScrollbackRing::Row& ScrollbackRing::At(uint64_t number) const {
  const std::size_t age = static_cast<std::size_t>(number - First());  // 0 = oldest
  if (rows_.size() < capacity_) return rows_[age];
  // Once full, next_ is also the oldest slot: with capacity 4 and next_ 1, age 3 is slot 0.
  return rows_[(next_ + age) % capacity_];
}

void ScrollbackRing::SetCapacity(std::size_t lines) {
  lines = std::min(lines, kMostLines);
  std::vector<Row> kept;
  const std::size_t keep = std::min(lines, size_);
  kept.reserve(keep);
  // Copied oldest first, so next_ can restart at 0; pushed_ is left alone, so the surviving rows
  // keep their numbers.
  for (uint64_t n = End() - keep; n < End(); ++n) kept.push_back(At(n));
  rows_ = std::move(kept);
  capacity_ = lines;
  size_ = rows_.size();
  next_ = 0;
}

void ScrollbackRing::Clear() {
  rows_.clear();
  size_ = 0;
  next_ = 0;
}

bool ScrollbackRing::RowHolds(const platform::ScreenCell* row, int columns, std::string_view text) {
  if (text.empty()) return false;
  const auto width = static_cast<std::size_t>(columns);
  for (std::size_t start = 0; start + text.size() <= width; ++start) {
    std::size_t i = 0;
    while (i < text.size() && Lower(row[start + i].ch) == Lower(static_cast<uint8_t>(text[i]))) ++i;
    if (i == text.size()) return true;
  }
  return false;
}

std::optional<uint64_t> ScrollbackRing::Find(std::string_view text, uint64_t from, bool forward) const {
  if (size_ == 0) return std::nullopt;
  if (forward) {
    for (uint64_t n = std::max(from, First()); n < End(); ++n) {
      if (RowHolds(At(n).data(), kColumns, text)) return n;
    }
    return std::nullopt;
  }
  if (from < First()) return std::nullopt;
  // Testing before the decrement lets the loop visit First() and stop there, even when that is 0
  // and n is unsigned.
  for (uint64_t n = std::min(from, End() - 1) + 1; n-- > First();) {
    if (RowHolds(At(n).data(), kColumns, text)) return n;
  }
  return std::nullopt;
}

}  // namespace talvern
