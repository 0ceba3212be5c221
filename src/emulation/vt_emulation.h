#pragma once
// The VT (xterm-compatible) emulation: libvterm's state layer owns the
// parsing and the terminal's state (VT100/VT220 and common xterm behaviour,
// UTF-8, modes, replies to DSR/DA); this class keeps the cells it draws,
// each character as its CP437 glyph and each colour as the nearest of the
// PC's sixteen, with the alternate screen beside them, and copies what
// changed into the terminal window. (libvterm's own screen layer keeps
// cells four times wider and copies them all on every scrolled line.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulation/emulation.h"
#include "emulation/vt_input_filter.h"
#include "platform/console/text_screen.h"

#include <vterm.h>

namespace talvern {

class VtEmulation final : public Emulation {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 21;

  // Draws into `screen`'s current text window, which is kColumns by kRows
  // while the terminal loop runs.
  explicit VtEmulation(platform::TextScreen& screen);
  ~VtEmulation() override;
  VtEmulation(const VtEmulation&) = delete;
  VtEmulation& operator=(const VtEmulation&) = delete;

  void Feed(const uint8_t* data, size_t length) override;
  void Reset() override;
  void Redraw() override;
  std::string_view Name() const override { return "VT"; }
  std::string_view TerminalType() const override { return "xterm"; }
  std::string_view KeySequence(platform::PcKey key) override;
  std::string_view PasteBracket(bool start) override;

 private:
  // A row's cells that libvterm changed and the window does not show yet.
  struct DirtyColumns {
    int first = kColumns;
    int last = -1;  // inclusive; empty while last < first
  };

  // libvterm's callbacks, which reach the members below.
  struct Callbacks;

  // The rendition libvterm asks for, and the attribute it comes to.
  struct Pen {
    VTermColor fg{};
    VTermColor bg{};
    bool bold = false;
    bool underline = false;
    bool blink = false;
    bool reverse = false;
    uint8_t Attribute() const;
  };

  // To libvterm, a UTF-8 character cut at the end of a block held back.
  void Write(const uint8_t* data, size_t length);
  // Called for every glyph, so kept inline.
  void MarkDirty(int row, int first, int last) {
    if (row < 0 || row >= kRows) return;
    DirtyColumns& d = dirty_[row];
    d.first = std::min(d.first, std::max(first, 0));
    d.last = std::max(d.last, std::min(last, kColumns - 1));
    any_dirty_ = true;
  }
  // An SGR sets several pen attributes in turn; the colour search runs
  // once, when the pen is next used.
  uint8_t PenAttribute() {
    if (pen_attr_stale_) {
      pen_attr_ = pen_.Attribute();
      pen_attr_stale_ = false;
    }
    return pen_attr_;
  }
  void MarkAllDirty();
  // Copies the dirty cells into the window and puts the cursor where
  // libvterm has it.
  void Render();
  // Rows first_row to end_row - 1 (0-based) scroll up `downward` rows (down
  // when negative); the rows that come in are blank in the pen.
  void ScrollRows(int first_row, int end_row, int downward);
  void EraseRect(int first_row, int end_row, int first_column, int end_column);

  platform::TextScreen& screen_;
  VTerm* vt_;
  VTermState* state_;
  // Row `row` of the screen as libvterm numbers them.
  platform::ScreenCell* Row(int row) { return cell_rows_[row_at_[row]]; }

  // The rows' cells, in the order row_at_ gives: a scroll moves the order,
  // not the cells, as one comes for every line a stream of text ends.
  platform::ScreenCell cell_rows_[kRows][kColumns];
  uint8_t row_at_[kRows];
  platform::ScreenCell main_cells_[kRows][kColumns];  // while the alternate screen is up
  bool alternate_ = false;
  Pen pen_;
  uint8_t pen_attr_ = 0x07;
  bool pen_attr_stale_ = false;
  DirtyColumns dirty_[kRows];
  bool any_dirty_ = false;
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  bool cursor_visible_ = true;
  bool reverse_screen_ = false;  // DECSCNM
  // While a key is being encoded, libvterm's output is the key's bytes.
  bool encoding_key_ = false;
  VtInputFilter repeats_;
  std::string filtered_;
  // The start of a UTF-8 character whose end has not come yet.
  uint8_t held_[4] = {};
  size_t held_count_ = 0;
  std::string key_bytes_;
};

}  // namespace talvern
