#pragma once
// The hex view as an emulation: every received byte as two hex digits, 16
// to a row beside their printable characters, for binary protocols
// (Modbus, a boot ROM's frames):
//
//   00000010  1b 5b 41 0d 0a 68 65 6c  6c 6f 20 77 6f 72 6c 64  .[A..hello world
//
// A row fills as its bytes come; a full window scrolls, its top row going
// out through ScrollOffHook like any other terminal's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "emulation/emulation.h"
#include "platform/console/text_screen.h"

namespace talvern {

class HexEmulation final : public Emulation {
 public:
  static constexpr int kBytesPerRow = 16;
  static constexpr int kHexColumn = 11;    // the first byte's digits
  static constexpr int kTextColumn = 61;   // its printable character
  static constexpr uint8_t kAttr = 0x07;

  // Draws into `screen`'s current text window (the terminal window while
  // the loop runs).
  explicit HexEmulation(platform::TextScreen& screen) : screen_(screen) {}

  void Feed(const uint8_t* data, size_t length) override;
  // The offset back to 0; the next byte starts a row of its own.
  void Reset() override;
  void Redraw() override {}
  std::string_view Name() const override { return "HEX"; }
  // Nothing on the far side should draw for a hex view.
  std::string_view TerminalType() const override { return "dumb"; }
  std::string_view KeySequence(platform::PcKey) override { return {}; }

  // The column of byte `i` (0-15) of a row, and of its character.
  static int HexColumnOf(int i) { return kHexColumn + 3 * i + (i >= 8 ? 1 : 0); }
  static int TextColumnOf(int i) { return kTextColumn + i; }

 private:
  void StartRow();
  void Put(int column, uint8_t ch);

  platform::TextScreen& screen_;
  uint64_t offset_ = 0;     // of the next byte
  int in_row_ = 0;          // bytes on the current row
  bool row_started_ = false;
};

}  // namespace talvern
