/*
 * Keeps a character screen in memory, so that a caller can drive it through the AnsiScreen calls
 * and then read back cells, rows and the bell count. Written characters, clears and scrolled-in
 * lines all take the current attribute. With positive dimensions the cursor stays inside the
 * window between calls, which lets WriteChar and ClearToEndOfLine index cells without a check.
 */
#pragma once
// A bare text window of cells for the emulator's tests and fuzzer: the text
// output rules of the screen unit (CR, LF with scrolling, BS, BEL, wrap after
// the last column, moves outside the window ignored) and nothing else.
#include <cstdint>
#include <string>
#include <vector>

#include "emulation/ansi_emulator.h"

namespace talvern::test {

class CellWindow final : public AnsiScreen {
 public:
  struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
  };

  CellWindow(int width = 80, int rows = 21) : width_(width), rows_(rows), cells_(width * rows) {}

  void WriteChar(uint8_t c) override {
    switch (c) {
      case 13:
        x_ = 1;
        return;
      case 10:
        LineFeed();
        return;
      case 8:
        if (x_ > 1) --x_;
        return;
      case 7:
        ++bells_;
        return;
      default:
        At(x_, y_) = {c, attr_};
        // The wrap happens at once, not at the next character: at width 80, writing in column 80
        // of the bottom row already scrolls.
        if (++x_ > width_) {
          x_ = 1;
          LineFeed();
        }
    }
  }
  void ClearWindow() override {
    for (auto& cell : cells_) cell = {' ', attr_};
    x_ = y_ = 1;
  }
  void ClearToEndOfLine() override {
    for (int x = x_; x <= width_; ++x) At(x, y_) = {' ', attr_};
  }
  int WhereX() override { return x_; }
  int WhereY() override { return y_; }
  void GotoXY(int x, int y) override {
    if (x >= 1 && x <= width_ && y >= 1 && y <= rows_) {
      x_ = x;
      y_ = y;
    }
  }
  int WindowRows() override { return rows_; }
  uint8_t TextAttr() override { return attr_; }
  void SetTextAttr(uint8_t attr) override { attr_ = attr; }
  void Bell() override { ++bells_; }
  platform::ScreenCell CellAt(int x, int y) override {
    if (x < 1 || x > width_ || y < 1 || y > rows_) return {};
    const Cell& c = At(x, y);
    return {c.ch, c.attr};
  }
  void PutCell(int x, int y, platform::ScreenCell cell) override {
    if (x >= 1 && x <= width_ && y >= 1 && y <= rows_) At(x, y) = {cell.ch, cell.attr};
  }

  // Unchecked, so callers must pass 1-based coordinates inside the window; at width 80, (1, 2) is
  // index 80.
  Cell& At(int x, int y) { return cells_[(y - 1) * width_ + (x - 1)]; }
  std::string RowText(int y) {
    std::string text;
    for (int x = 1; x <= width_; ++x) text.push_back(static_cast<char>(At(x, y).ch));
    return text;
  }
  // Leaves the cursor and current attribute alone.
  void Fill(uint8_t ch) {
    for (auto& cell : cells_) cell = {ch, 0x07};
  }
  int bells() const { return bells_; }
  int width() const { return width_; }
  int rows() const { return rows_; }

 private:
  void LineFeed() {
    if (y_ < rows_) {
      ++y_;
      return;
    }
    // Dropping the top row and appending a blank one keeps the size at width times rows; the
    // cursor stays on the bottom row, in its column.
    cells_.erase(cells_.begin(), cells_.begin() + width_);
    cells_.insert(cells_.end(), width_, Cell{' ', attr_});
  }

  int width_;
  int rows_;
  std::vector<Cell> cells_;
  int x_ = 1;
  int y_ = 1;
  uint8_t attr_ = 0x07;
  int bells_ = 0;
};

}  // namespace talvern::test
