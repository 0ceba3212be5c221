#include "emulation/vt_emulation.h"

#include <vterm.h>

#include <algorithm>

#include "emulation/cp437_glyph.h"
#include "emulation/pc_colours.h"
#include "platform/console/keyboard.h"

namespace talvern {
namespace {

constexpr uint8_t kDefaultForeground = 7;
constexpr uint8_t kDefaultBackground = 0;
constexpr uint8_t kBlinkBit = 0x80;
// The second column of a double-width character.
constexpr uint32_t kWideContinuation = 0xFFFFFFFF;

uint8_t ColourOf(const VTermColor& c, bool background) {
  const int count = background ? 8 : 16;
  if (VTERM_COLOR_IS_INDEXED(&c)) return PcColourOfPaletteEntry(c.indexed.idx, count);
  return NearestPcColour({c.rgb.red, c.rgb.green, c.rgb.blue}, count);
}

// As the ANSI emulation shows the same renditions: underline as intensity
// (the colour text attribute has no underline), reverse as swapped colours.
uint8_t AttributeOf(const VTermScreenCell& cell, bool reverse_screen) {
  uint8_t fg = VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) ? kDefaultForeground : ColourOf(cell.fg, false);
  uint8_t bg = VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) ? kDefaultBackground : ColourOf(cell.bg, true);
  if (cell.attrs.reverse != reverse_screen) {
    const uint8_t old_fg = fg;
    fg = bg;
    bg = old_fg & 0x07;
  }
  if (cell.attrs.bold || cell.attrs.underline != VTERM_UNDERLINE_OFF) fg |= kIntensityBit;
  uint8_t attr = static_cast<uint8_t>(fg | (bg << 4));
  if (cell.attrs.blink) attr |= kBlinkBit;
  return attr;
}

uint8_t GlyphOf(const VTermScreenCell& cell) {
  const uint32_t c = cell.chars[0];
  if (c == 0 || c == kWideContinuation) return ' ';
  return Cp437Glyph(static_cast<char32_t>(c));
}

// The length of the UTF-8 character that `lead` starts; 1 for anything that
// starts none.
size_t Utf8Length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The bytes at the end of a block that start a UTF-8 character without
// finishing it (0 to 3).
size_t IncompleteTail(const uint8_t* data, size_t length) {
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
  for (const auto& run : kRuns) {
    if (scan >= run.first && scan < run.first + 10) {
      number = scan - run.first + 1;
      modifiers = run.modifiers;
      return true;
    }
  }
  static constexpr int kF11Modifiers[4] = {VTERM_MOD_NONE, VTERM_MOD_SHIFT, VTERM_MOD_CTRL, VTERM_MOD_ALT};
  if (scan >= platform::scan::F11 && scan < platform::scan::F11 + 8) {
    const int at = scan - platform::scan::F11;
    number = 11 + at % 2;
    modifiers = kF11Modifiers[at / 2];
    return true;
  }
  return false;
}

}  // namespace

struct VtEmulation::Callbacks {
  static VtEmulation& Of(void* user) { return *static_cast<VtEmulation*>(user); }

  static int Damage(VTermRect rect, void* user) {
    VtEmulation& vt = Of(user);
    for (int row = rect.start_row; row < rect.end_row; ++row) vt.MarkDirty(row, rect.start_col, rect.end_col - 1);
    return 1;
  }
  // Whole rows moving (a scroll) are moved on the screen; anything else is
  // drawn again from libvterm's cells.
  static int MoveRect(VTermRect dest, VTermRect src, void* user) {
    const bool whole_rows = dest.start_col == 0 && src.start_col == 0 && dest.end_col == kColumns &&
                            src.end_col == kColumns;
    if (!whole_rows) return 0;
    Of(user).MoveRows(dest.start_row, src.start_row, dest.end_row - dest.start_row);
    return 1;
  }
  static int MoveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    VtEmulation& vt = Of(user);
    vt.cursor_row_ = pos.row;
    vt.cursor_column_ = pos.col;
    vt.cursor_visible_ = visible != 0;
    return 1;
  }
  // Titles and icon names are taken and dropped: nothing of them reaches the
  // host terminal.
  static int TermProp(VTermProp prop, VTermValue* value, void* user) {
    VtEmulation& vt = Of(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) vt.cursor_visible_ = value->boolean != 0;
    if (prop == VTERM_PROP_REVERSE && vt.reverse_screen_ != (value->boolean != 0)) {
      vt.reverse_screen_ = value->boolean != 0;
      vt.MarkAllDirty();
    }
    return 1;
  }
  static int Bell(void* user) {
    Of(user).screen_.Bell();
    return 1;
  }
  static int PushLine(int columns, const VTermScreenCell* cells, void* user) {
    VtEmulation& vt = Of(user);
    platform::ScreenCell row[kColumns];
    const int n = std::min(columns, kColumns);
    for (int c = 0; c < n; ++c) row[c] = {GlyphOf(cells[c]), AttributeOf(cells[c], vt.reverse_screen_)};
    vt.RowScrolledOff(row, n);
    return 1;
  }
  static void Output(const char* bytes, size_t length, void* user) {
    VtEmulation& vt = Of(user);
    if (vt.encoding_key_) {
      vt.key_bytes_.append(bytes, length);
    } else {
      vt.Reply({bytes, length});
    }
  }

  static constexpr VTermScreenCallbacks kScreen = {
      .damage = Damage,
      .moverect = MoveRect,
      .movecursor = MoveCursor,
      .settermprop = TermProp,
      .bell = Bell,
      .resize = nullptr,
      .sb_pushline = PushLine,
      .sb_popline = nullptr,
  };
};

VtEmulation::VtEmulation(platform::TextScreen& screen) : screen_(screen) {
  vt_ = vterm_new(kRows, kColumns);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, Callbacks::Output, this);
  vterm_screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(vterm_screen_, &Callbacks::kScreen, this);
  vterm_screen_enable_altscreen(vterm_screen_, 1);
  vterm_screen_reset(vterm_screen_, 1);
  MarkAllDirty();
}

VtEmulation::~VtEmulation() { vterm_free(vt_); }

void VtEmulation::Feed(const uint8_t* data, size_t length) {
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
    const size_t wanted = Utf8Length(held_[0]) - held_count_;
    size_t taken = 0;
    while (taken < wanted && taken < length && (data[taken] & 0xC0) == 0x80) ++taken;
    std::copy(data, data + taken, held_ + held_count_);
    held_count_ += taken;
    data += taken;
    length -= taken;
    if (taken < wanted && length == 0) return;  // the rest may still come
    vterm_input_write(vt_, reinterpret_cast<const char*>(held_), held_count_);
    held_count_ = 0;
  }
  const size_t tail = IncompleteTail(data, length);
  vterm_input_write(vt_, reinterpret_cast<const char*>(data), length - tail);
  std::copy(data + length - tail, data + length, held_);
  held_count_ = tail;
}

void VtEmulation::Reset() {
  vterm_screen_reset(vterm_screen_, 1);
  reverse_screen_ = false;
  cursor_visible_ = true;
  MarkAllDirty();
}

void VtEmulation::Redraw() {
  MarkAllDirty();
  Render();
}

std::string_view VtEmulation::KeySequence(platform::PcKey key) {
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
  encoding_key_ = true;
  vterm_keyboard_key(vt_, static_cast<VTermKey>(code), static_cast<VTermModifier>(modifiers));
  encoding_key_ = false;
  return key_bytes_;
}

void VtEmulation::MarkDirty(int row, int first, int last) {
  if (row < 0 || row >= kRows) return;
  DirtyColumns& d = dirty_[row];
  d.first = std::min(d.first, std::max(first, 0));
  d.last = std::max(d.last, std::min(last, kColumns - 1));
  any_dirty_ = true;
}

void VtEmulation::MarkAllDirty() {
  for (int row = 0; row < kRows; ++row) MarkDirty(row, 0, kColumns - 1);
}

void VtEmulation::MoveRows(int dest_row, int src_row, int rows) {
  if (rows <= 0) return;
  const int left = screen_.WindowLeft();
  const int top = screen_.WindowTop();
  const int right = left + std::min(kColumns, screen_.WindowColumns()) - 1;
  platform::ScreenCell cells[kRows * kColumns];
  screen_.SaveRect(left, top + src_row, right, top + src_row + rows - 1, cells);
  screen_.RestoreRect(left, top + dest_row, right, top + dest_row + rows - 1, cells);
  DirtyColumns moved[kRows];
  std::copy(dirty_ + src_row, dirty_ + src_row + rows, moved);
  std::copy(moved, moved + rows, dirty_ + dest_row);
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
      const int last = std::min(d.last, columns - 1);
      // Runs of one attribute go to the screen as one write.
      int run_start = d.first;
      int run_length = 0;
      uint8_t run_attr = 0;
      for (int col = d.first; col <= last; ++col) {
        VTermScreenCell cell;
        vterm_screen_get_cell(vterm_screen_, {.row = row, .col = col}, &cell);
        const uint8_t attr = AttributeOf(cell, reverse_screen_);
        if (run_length > 0 && attr != run_attr) {
          screen_.WriteAt(left + run_start, top + row, {run, static_cast<size_t>(run_length)}, run_attr);
          run_length = 0;
        }
        if (run_length == 0) {
          run_start = col;
          run_attr = attr;
        }
        run[run_length++] = static_cast<char>(GlyphOf(cell));
      }
      if (run_length > 0) {
        screen_.WriteAt(left + run_start, top + row, {run, static_cast<size_t>(run_length)}, run_attr);
      }
      d = DirtyColumns{};
    }
    any_dirty_ = false;
  }
  const int x = cursor_column_ + 1;
  const int y = cursor_row_ + 1;
  if (screen_.WhereX() != x || screen_.WhereY() != y) screen_.GotoXY(x, y);
  if (screen_.CursorVisible() != cursor_visible_) screen_.ShowCursor(cursor_visible_);
}

}  // namespace talvern
