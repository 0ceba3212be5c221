/*
 * Runs libvterm's parser and state layer over the received bytes, keeps the resulting cells itself
 * and paints the changed ones into the text window. Feed sends a block through the filter and
 * Write to libvterm, which calls back into Callbacks; these edit the cells, the pen and the cursor
 * and widen the dirty columns, and Render draws once at the end. Replies and encoded keys leave
 * libvterm through the same Output callback, told apart by encoding_key_. Screen rows are reached
 * through row_at_, so a whole-row scroll reorders indices instead of copying cells.
 */
#include "emulation/vt_emulation.h"

#include <vterm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emulation/cp437_glyph.h"
#include "emulation/pc_colours.h"
#include "platform/console/keyboard.h"

namespace talvern {
namespace {

constexpr uint8_t kDefaultForeground = 7;
constexpr uint8_t kDefaultBackground = 0;
constexpr uint8_t kBlinkBit = 0x80;

// DECSCNM: the whole screen in reverse video.
uint8_t ReverseVideo(uint8_t attr) {
  // Blink and intensity stay in place while the two 3-bit colours trade places: 0x1E, yellow on
  // blue, becomes 0x69.
  return static_cast<uint8_t>((attr & kBlinkBit) | ((attr & 0x07) << 4) | ((attr >> 4) & 0x07) | (attr & kIntensityBit));
}

uint8_t ColourOf(const VTermColor& c, bool background) {
  // A background has three bits in the attribute, the fourth being blink, so its search ends at
  // the first eight colours.
  const int count = background ? 8 : 16;
  if (VTERM_COLOR_IS_INDEXED(&c)) return PcColourOfPaletteEntry(c.indexed.idx, count);
  return NearestPcColour({c.rgb.red, c.rgb.green, c.rgb.blue}, count);
}

uint8_t GlyphOf(const uint32_t* chars, int width) {
  // The cell holds one glyph, so combining characters after the first code point are dropped.
  const uint32_t c = chars[0];
  if (c == 0 || width == 0) return ' ';
  return Cp437Glyph(static_cast<char32_t>(c));
}

// The length of the UTF-8 character that `lead` starts; 1 for anything that
// starts none.
size_t Utf8Length(uint8_t lead) {
  // C0, C1 and F5 upward cannot start valid UTF-8; they count as 1 so that Write does not hold
  // them back.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The bytes at the end of a block that start a UTF-8 character without
// finishing it (0 to 3).
size_t IncompleteTail(const uint8_t* data, size_t length) {
  // A block ending in E2 94 stops at E2 with back at 2; the character needs 3 bytes, so 2 are
  // held. With E2 94 80 the character is complete and the result is 0. Three continuation bytes in
  // a row also give 0, since no character needs more than three after its lead.
  for (size_t back = 1; back <= 3 && back <= length; ++back) {
    const uint8_t b = data[length - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return Utf8Length(b) > back ? back : 0;
  }
  return 0;
}

struct KeyCode {
  uint8_t scan;
  int key;  // VTermKey
  int modifiers;  // VTermModifier
};

// The PC's extended keys that an xterm sends sequences for. F1-F6, PgUp and
// PgDn are the terminal's own commands and never get here.
constexpr KeyCode kKeys[] = {
    {platform::scan::Up, VTERM_KEY_UP, VTERM_MOD_NONE},
    {platform::scan::Down, VTERM_KEY_DOWN, VTERM_MOD_NONE},
    {platform::scan::Left, VTERM_KEY_LEFT, VTERM_MOD_NONE},
    {platform::scan::Right, VTERM_KEY_RIGHT, VTERM_MOD_NONE},
    {platform::scan::Home, VTERM_KEY_HOME, VTERM_MOD_NONE},
    {platform::scan::End, VTERM_KEY_END, VTERM_MOD_NONE},
    {platform::scan::Ins, VTERM_KEY_INS, VTERM_MOD_NONE},
    {platform::scan::Del, VTERM_KEY_DEL, VTERM_MOD_NONE},
    {platform::scan::PgUp, VTERM_KEY_PAGEUP, VTERM_MOD_NONE},
    {platform::scan::PgDn, VTERM_KEY_PAGEDOWN, VTERM_MOD_NONE},
    {0x8D, VTERM_KEY_UP, VTERM_MOD_CTRL},
    {0x91, VTERM_KEY_DOWN, VTERM_MOD_CTRL},
    {platform::scan::CtrlLeft, VTERM_KEY_LEFT, VTERM_MOD_CTRL},
    {platform::scan::CtrlRight, VTERM_KEY_RIGHT, VTERM_MOD_CTRL},
    {platform::scan::CtrlHome, VTERM_KEY_HOME, VTERM_MOD_CTRL},
    {platform::scan::CtrlEnd, VTERM_KEY_END, VTERM_MOD_CTRL},
    {0x92, VTERM_KEY_INS, VTERM_MOD_CTRL},
    {0x93, VTERM_KEY_DEL, VTERM_MOD_CTRL},
    {platform::scan::CtrlPgUp, VTERM_KEY_PAGEUP, VTERM_MOD_CTRL},
    {platform::scan::CtrlPgDn, VTERM_KEY_PAGEDOWN, VTERM_MOD_CTRL},
    {0x98, VTERM_KEY_UP, VTERM_MOD_ALT},
    {0xA0, VTERM_KEY_DOWN, VTERM_MOD_ALT},
    {0x9B, VTERM_KEY_LEFT, VTERM_MOD_ALT},
    {0x9D, VTERM_KEY_RIGHT, VTERM_MOD_ALT},
    {0x97, VTERM_KEY_HOME, VTERM_MOD_ALT},
    {0x9F, VTERM_KEY_END, VTERM_MOD_ALT},
    {0xA2, VTERM_KEY_INS, VTERM_MOD_ALT},
    {0xA3, VTERM_KEY_DEL, VTERM_MOD_ALT},
    {0x99, VTERM_KEY_PAGEUP, VTERM_MOD_ALT},
    {0xA1, VTERM_KEY_PAGEDOWN, VTERM_MOD_ALT},
    {0x0F, VTERM_KEY_TAB, VTERM_MOD_SHIFT},  // Shift-Tab: CSI Z
};

// The PC's function-key scan codes: F1-F10 plain, with Shift, Ctrl and Alt
// each in a run of ten; F11 and F12 in pairs from 0x85.
bool FunctionKey(uint8_t scan, int& number, int& modifiers) {
  static constexpr struct {
    uint8_t first;
    int modifiers;
  } kRuns[] = {{platform::scan::F1, VTERM_MOD_NONE},
               {platform::scan::ShiftF1, VTERM_MOD_SHIFT},
               {platform::scan::CtrlF1, VTERM_MOD_CTRL},
               {platform::scan::AltF1, VTERM_MOD_ALT}};
  // The position in a run gives the key number: the third code of the Ctrl run is F3 with Ctrl.
  for (const auto& run : kRuns) {
    if (scan >= run.first && scan < run.first + 10) {
      number = scan - run.first + 1;
      modifiers = run.modifiers;
      return true;
    }
  }
  static constexpr int kF11Modifiers[4] = {VTERM_MOD_NONE, VTERM_MOD_SHIFT, VTERM_MOD_CTRL, VTERM_MOD_ALT};
  if (scan >= platform::scan::F11 && scan < platform::scan::F11 + 8) {
    // The code 5 past F11 gives number 12 and kF11Modifiers[2], which is Ctrl-F12.
    const int at = scan - platform::scan::F11;
    number = 11 + at % 2;
    modifiers = kF11Modifiers[at / 2];
    return true;
  }
  // Both outputs are untouched here, so the caller's defaults hold while it searches kKeys.
  return false;
}

}  // namespace

// As the ANSI emulation shows the same renditions: underline as intensity
// (the colour text attribute has no underline), reverse as swapped colours.
uint8_t VtEmulation::Pen::Attribute() const {
  uint8_t f = VTERM_COLOR_IS_DEFAULT_FG(&fg) ? kDefaultForeground : ColourOf(fg, false);
  uint8_t b = VTERM_COLOR_IS_DEFAULT_BG(&bg) ? kDefaultBackground : ColourOf(bg, true);
  if (reverse) {
    const uint8_t old_f = f;
    f = b;
    // The foreground may be 8 to 15, but its intensity bit would land on blink once shifted.
    // Colour 12 on black therefore reverses to 0x40, black on plain red.
    b = old_f & 0x07;
  }
  // Intensity is added after the swap, so it brightens whichever colour ends up in front: bold 7
  // on 1, reversed, is 0x79.
  if (bold || underline) f |= kIntensityBit;
  uint8_t attr = static_cast<uint8_t>(f | (b << 4));
  if (blink) attr |= kBlinkBit;
  return attr;
}

// libvterm's state layer calls these; the cells live in cell_rows_.
struct VtEmulation::Callbacks {
  // `user` is the `this` that the constructor registers with both the output and the state
  // callbacks.
  static VtEmulation& Of(void* user) { return *static_cast<VtEmulation*>(user); }

  static int PutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    VtEmulation& vt = Of(user);
    // The unsigned casts turn a negative position into a huge one, so one comparison per axis
    // covers both ends.
    if (static_cast<unsigned>(pos.row) >= unsigned{kRows} || static_cast<unsigned>(pos.col) >= unsigned{kColumns}) {
      return 1;
    }
    const uint8_t attr = vt.PenAttribute();
    platform::ScreenCell* row = vt.Row(pos.row);
    const uint32_t c = info->chars[0];
    // Plain ASCII, nearly every glyph of a stream of text, needs no lookup.
    const uint8_t glyph =
        c >= 0x20 && c < 0x7F && info->width == 1 ? static_cast<uint8_t>(c) : GlyphOf(info->chars, info->width);
    row[pos.col] = {glyph, attr};
    int last = pos.col;
    // The second column of a double-width character is a blank here.
    if (info->width == 2 && pos.col + 1 < kColumns) row[++last] = {' ', attr};
    // The span widens to cover both old and new changes; untouched columns between them are simply
    // drawn again.
    DirtyColumns& d = vt.dirty_[pos.row];
    d.first = std::min(d.first, pos.col);
    d.last = std::max(d.last, last);
    vt.any_dirty_ = true;
    return 1;
  }
  static int MoveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    VtEmulation& vt = Of(user);
    // The cursor is just recorded here; Render moves the real one once per block, however often it
    // moved in between.
    vt.cursor_row_ = pos.row;
    vt.cursor_column_ = pos.col;
    vt.cursor_visible_ = visible != 0;
    return 1;
  }
  // Whole rows going up or down (the common scroll) move here at once, and
  // a row leaving the top of the whole main screen is reported; anything
  // else libvterm does with MoveRect and Erase.
  static int ScrollRect(VTermRect rect, int downward, int rightward, void* user) {
    // Returning 0 tells libvterm that the scroll was not handled, which makes it fall back on
    // MoveRect and Erase. Rotating row_at_ works for full-width rows alone, as it would carry
    // along the columns outside a narrower rectangle.
    if (rightward != 0 || rect.start_col != 0 || rect.end_col != kColumns) return 0;
    Of(user).ScrollRows(rect.start_row, rect.end_row, downward);
    return 1;
  }
  static int MoveRect(VTermRect dest, VTermRect src, void* user) {
    VtEmulation& vt = Of(user);
    const int rows = dest.end_row - dest.start_row;
    const int columns = dest.end_col - dest.start_col;
    const bool upward = dest.start_row < src.start_row;
    for (int i = 0; i < rows; ++i) {
      // Rows are copied in the order that keeps an overlapping source intact: moving rows 0-2 to
      // 1-3 copies 2 to 3 first, then 1 to 2 and 0 to 1. Overlap within a single row is left to
      // memmove.
      const int r = upward ? i : rows - 1 - i;
      std::memmove(vt.Row(dest.start_row + r) + dest.start_col, vt.Row(src.start_row + r) + src.start_col,
                   sizeof(platform::ScreenCell) * static_cast<size_t>(columns));
      vt.MarkDirty(dest.start_row + r, dest.start_col, dest.end_col - 1);
    }
    return 1;
  }
  // Blanks in the pen, as a VT does; DECSCA's protection is not kept.
  static int Erase(VTermRect rect, int, void* user) {
    VtEmulation& vt = Of(user);
    vt.EraseRect(rect.start_row, rect.end_row, rect.start_col, rect.end_col);
    return 1;
  }
  static int InitPen(void* user) {
    VtEmulation& vt = Of(user);
    vt.pen_ = Pen{};
    // These colours carry libvterm's default flags, by which Pen::Attribute picks 7 on 0 instead
    // of looking up their values.
    vterm_state_get_default_colors(vt.state_, &vt.pen_.fg, &vt.pen_.bg);
    vt.pen_attr_stale_ = true;
    return 1;
  }
  static int SetPenAttr(VTermAttr attr, VTermValue* value, void* user) {
    VtEmulation& vt = Of(user);
    switch (attr) {
      case VTERM_ATTR_BOLD: vt.pen_.bold = value->boolean != 0; break;
      // Underline arrives as a number because it has several styles; each nonzero one counts as
      // underlined.
      case VTERM_ATTR_UNDERLINE: vt.pen_.underline = value->number != 0; break;
      case VTERM_ATTR_BLINK: vt.pen_.blink = value->boolean != 0; break;
      case VTERM_ATTR_REVERSE: vt.pen_.reverse = value->boolean != 0; break;
      case VTERM_ATTR_FOREGROUND: vt.pen_.fg = value->color; break;
      case VTERM_ATTR_BACKGROUND: vt.pen_.bg = value->color; break;
      default: break;  // italic, strike, fonts: the text attribute has none
    }
    // Any change to pen_ must set this flag, as here and in InitPen, or later glyphs and blanks
    // could keep the previous attribute.
    vt.pen_attr_stale_ = true;
    return 1;
  }
  // Titles and icon names are taken and dropped: nothing of them reaches the
  // host terminal.
  static int TermProp(VTermProp prop, VTermValue* value, void* user) {
    VtEmulation& vt = Of(user);
    const bool on = value->boolean != 0;
    if (prop == VTERM_PROP_CURSORVISIBLE) vt.cursor_visible_ = on;
    if (prop == VTERM_PROP_REVERSE && vt.reverse_screen_ != on) {
      // The cells keep their own attributes and Render swaps the colours on the way out, so
      // switching the mode needs a full repaint but no change to the cells.
      vt.reverse_screen_ = on;
      vt.MarkAllDirty();
    }
    if (prop == VTERM_PROP_ALTSCREEN && vt.alternate_ != on) {
      // libvterm erases the alternate screen as it enters it.
      vt.alternate_ = on;
      // The copy is made in screen order through Row, so it stays right even if row_at_ is rotated
      // while the alternate screen is up. Leaving that screen has no erase to mark the rows, hence
      // the explicit marking after the loop.
      for (int row = 0; row < kRows; ++row) {
        if (on) {
          std::memcpy(vt.main_cells_[row], vt.Row(row), sizeof vt.main_cells_[row]);
        } else {
          std::memcpy(vt.Row(row), vt.main_cells_[row], sizeof vt.main_cells_[row]);
        }
      }
      if (!on) vt.MarkAllDirty();
    }
    return 1;
  }
  static int Bell(void* user) {
    Of(user).screen_.Bell();
    return 1;
  }
  static int LineInfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }
  static void Output(const char* bytes, size_t length, void* user) {
    VtEmulation& vt = Of(user);
    // During a key or paste call the bytes are collected for the caller; at other times they are
    // libvterm's own answers and go to ReplyHook.
    if (vt.encoding_key_) {
      vt.key_bytes_.append(bytes, length);
    } else {
      vt.Reply({bytes, length});
    }
  }

  // libvterm keeps the pointer to this table, so it must live as long as the terminal does; static
  // storage ensures that.
  static constexpr VTermStateCallbacks kState = {
      .putglyph = PutGlyph,
      .movecursor = MoveCursor,
      .scrollrect = ScrollRect,
      .moverect = MoveRect,
      .erase = Erase,
      .initpen = InitPen,
      .setpenattr = SetPenAttr,
      .settermprop = TermProp,
      .bell = Bell,
      .resize = nullptr,
      .setlineinfo = LineInfo,
  };
};

VtEmulation::VtEmulation(platform::TextScreen& screen) : screen_(screen) {
  // Screen row and storage row start out equal; from then on ScrollRows just permutes the entries,
  // so each storage row stays in use exactly once.
  for (int row = 0; row < kRows; ++row) row_at_[row] = static_cast<uint8_t>(row);
  vt_ = vterm_new(kRows, kColumns);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, Callbacks::Output, this);
  // The state layer belongs to vt_ and is released with it. state_ must be set before Reset, since
  // InitPen reads the default colours through it.
  state_ = vterm_obtain_state(vt_);
  vterm_state_set_callbacks(state_, &Callbacks::kState, this);
  Reset();
}

VtEmulation::~VtEmulation() { vterm_free(vt_); }

void VtEmulation::Feed(const uint8_t* data, size_t length) {
  // The buffer is emptied for each block, as Write is given its whole contents.
  filtered_.clear();
  repeats_.Filter(data, length, filtered_);
  Write(reinterpret_cast<const uint8_t*>(filtered_.data()), filtered_.size());
  Render();
}

// libvterm decodes each write on its own: a character cut by the end of a
// block would show as two replacement characters. Its first bytes wait for
// the rest.
void VtEmulation::Write(const uint8_t* data, size_t length) {
  if (held_count_ > 0) {
    // With E2 held and a block of 94 80 41, wanted is 2: both continuation bytes join the held
    // one, the character is written whole, and 41 goes on as ordinary input.
    const size_t wanted = Utf8Length(held_[0]) - held_count_;
    size_t taken = 0;
    while (taken < wanted && taken < length && (data[taken] & 0xC0) == 0x80) ++taken;
    std::copy(data, data + taken, held_ + held_count_);
    held_count_ += taken;
    data += taken;
    length -= taken;
    // If bytes are left over, a byte that cannot continue the character has cut it short; the held
    // bytes then go out as they are, and libvterm deals with the malformed character.
    if (taken < wanted && length == 0) return;  // the rest may still come
    vterm_input_write(vt_, reinterpret_cast<const char*>(held_), held_count_);
    held_count_ = 0;
  }
  // The tail is at most 3 bytes, and held_ is free again by now. When the block has been used up,
  // both the tail and the write are empty.
  const size_t tail = IncompleteTail(data, length);
  vterm_input_write(vt_, reinterpret_cast<const char*>(data), length - tail);
  std::copy(data + length - tail, data + length, held_);
  held_count_ = tail;
}

void VtEmulation::Reset() {
  // Cleared before libvterm resets, so that a report of the alternate screen going off finds no
  // change and does not copy the saved main screen back.
  alternate_ = false;
  reverse_screen_ = false;
  cursor_visible_ = true;
  vterm_state_reset(state_, 1);
  // Runs after the reset so that the blanks take the fresh pen, not the colours last in use.
  EraseRect(0, kRows, 0, kColumns);
}

void VtEmulation::Redraw() {
  MarkAllDirty();
  Render();
}

std::string_view VtEmulation::KeySequence(platform::PcKey key) {
  // A key with a character of its own is left to the base key table; the scan code is looked up
  // for extended keys, whose character is 0.
  if (key.ch != 0) return {};
  int code = VTERM_KEY_NONE;
  int modifiers = VTERM_MOD_NONE;
  int number = 0;
  if (FunctionKey(key.scan, number, modifiers)) {
    code = VTERM_KEY_FUNCTION(number);
  } else {
    for (const KeyCode& k : kKeys) {
      if (k.scan == key.scan) {
        code = k.key;
        modifiers = k.modifiers;
        break;
      }
    }
  }
  if (code == VTERM_KEY_NONE) return {};
  key_bytes_.clear();
  // libvterm calls Output from inside the key call, so the flag needs to be set just around it;
  // left on, later replies would pile up in key_bytes_ instead of going out.
  encoding_key_ = true;
  vterm_keyboard_key(vt_, static_cast<VTermKey>(code), static_cast<VTermModifier>(modifiers));
  encoding_key_ = false;
  return key_bytes_;
}

std::string_view VtEmulation::PasteBracket(bool start) {
  key_bytes_.clear();
  encoding_key_ = true;
  if (start) {
    vterm_keyboard_start_paste(vt_);
  } else {
    vterm_keyboard_end_paste(vt_);
  }
  encoding_key_ = false;
  // The view points into key_bytes_, which KeySequence reuses too. It is empty when the far side
  // has not turned bracketed paste on, because libvterm then writes nothing.
  return key_bytes_;
}

void VtEmulation::MarkAllDirty() {
  for (int row = 0; row < kRows; ++row) MarkDirty(row, 0, kColumns - 1);
}

void VtEmulation::EraseRect(int first_row, int end_row, int first_column, int end_column) {
  // The end row and end column are exclusive, and one blank in the current pen serves the whole
  // rectangle.
  const platform::ScreenCell blank{' ', PenAttribute()};
  for (int row = std::max(first_row, 0); row < std::min(end_row, kRows); ++row) {
    platform::ScreenCell* cells = Row(row);
    for (int col = std::max(first_column, 0); col < std::min(end_column, kColumns); ++col) cells[col] = blank;
    MarkDirty(row, first_column, end_column - 1);
  }
}

void VtEmulation::ScrollRows(int first_row, int end_row, int downward) {
  first_row = std::max(first_row, 0);
  end_row = std::min(end_row, kRows);
  const int height = end_row - first_row;
  if (height <= 0 || downward == 0) return;
  // A scroll by more than the region's height just blanks the region; the clamp also keeps the
  // rotation inside it.
  const int n = std::min(std::abs(downward), height);
  if (downward > 0 && first_row == 0 && end_row == kRows && !alternate_) {
    // Rows are reported from the top down and before the rotation, because their storage is
    // blanked right after it.
    for (int row = 0; row < n; ++row) RowScrolledOff(Row(row), kColumns);
  }
  uint8_t* const first = row_at_ + first_row;
  uint8_t* const end = row_at_ + end_row;
  if (downward > 0) {
    // With four rows and n = 1 the order 0 1 2 3 becomes 1 2 3 0: the old top row's storage moves
    // to the bottom, where it is erased for reuse.
    std::rotate(first, first + n, end);
    EraseRect(end_row - n, end_row, 0, kColumns);
  } else {
    // The other way round, 0 1 2 3 becomes 3 0 1 2 and the top row is blanked.
    std::rotate(first, end - n, end);
    EraseRect(first_row, first_row + n, 0, kColumns);
  }
  // Each row of the region now shows other cells, so all of them are redrawn, not just the blanked
  // ones.
  for (int row = first_row; row < end_row; ++row) MarkDirty(row, 0, kColumns - 1);
}

void VtEmulation::Render() {
  if (any_dirty_) {
    const int left = screen_.WindowLeft();
    const int top = screen_.WindowTop();
    const int columns = std::min(kColumns, screen_.WindowColumns());
    const int rows = std::min(kRows, screen_.WindowRows());
    char run[kColumns];
    for (int row = 0; row < rows; ++row) {
      DirtyColumns& d = dirty_[row];
      // Columns beyond a narrower window are clipped from the drawing but stay in the cells.
      const int last = std::min(d.last, columns - 1);
      // Runs of one attribute go to the screen as one write.
      int run_start = d.first;
      int run_length = 0;
      uint8_t run_attr = 0;
      const platform::ScreenCell* cells = Row(row);
      for (int col = d.first; col <= last; ++col) {
        const platform::ScreenCell& cell = cells[col];
        const uint8_t attr = reverse_screen_ ? ReverseVideo(cell.attr) : cell.attr;
        // A change of attribute ends the run: three cells of 0x07 followed by one of 0x1F make two
        // writes, of 3 characters and of 1.
        if (run_length > 0 && attr != run_attr) {
          screen_.WriteAt(left + run_start, top + row, {run, static_cast<size_t>(run_length)}, run_attr);
          run_length = 0;
        }
        if (run_length == 0) {
          run_start = col;
          run_attr = attr;
        }
        run[run_length++] = static_cast<char>(cell.ch);
      }
      if (run_length > 0) {
        screen_.WriteAt(left + run_start, top + row, {run, static_cast<size_t>(run_length)}, run_attr);
      }
      // The row starts again with a fresh span for the next block to widen.
      d = DirtyColumns{};
    }
    any_dirty_ = false;
  }
  // This part stands outside the dirty check, since the cursor can move or be hidden without any
  // cell changing. libvterm counts from 0 and the window from 1.
  const int x = cursor_column_ + 1;
  const int y = cursor_row_ + 1;
  if (screen_.WhereX() != x || screen_.WhereY() != y) screen_.GotoXY(x, y);
  if (screen_.CursorVisible() != cursor_visible_) screen_.ShowCursor(cursor_visible_);
}

}  // namespace talvern
