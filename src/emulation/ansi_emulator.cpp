/*
 * Interprets a received byte stream as text and ANSI escape sequences and draws the result through
 * AnsiScreen. AnsiFeed takes one byte at a time: text goes straight to the screen, while a
 * sequence gathers its parameters until a final byte makes AnsiExecute act on them. The sequence's
 * bytes are also kept in pending_, so one that is malformed or unknown can be shown as text.
 * Parser state is cleared after each sequence, but colours, reverse, bold and the saved cursor
 * last until changed or until ResetTerminal. Answers to the host leave through ReplyHook.
 */
#include "emulation/ansi_emulator.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "emulation/pc_colours.h"

namespace talvern {

namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kFormFeed = 12;
constexpr uint8_t kBel = 7;

constexpr uint8_t kDefaultForeground = 0x07;
constexpr uint8_t kBlinkBit = 0x80;

// The cast drops the bits shifted past the byte: 0x1F becomes 0xF1.
uint8_t SwapNibbles(uint8_t a) { return static_cast<uint8_t>((a << 4) | (a >> 4)); }

// A foreground keeps the background nibble, blink bit included; the colour's
// own intensity bit replaces the old one.
uint8_t WithForeground(uint8_t a, uint8_t colour) { return static_cast<uint8_t>((a & 0xF0) | (colour & 0x0F)); }
// A background keeps the foreground nibble and clears the blink bit.
uint8_t WithBackground(uint8_t a, uint8_t colour) { return static_cast<uint8_t>((a & 0x0F) | ((colour & 0x07) << 4)); }

}  // namespace

AnsiEmulator::AnsiEmulator(AnsiScreen& screen) : screen_(screen) {
  ClearScreenHook = [this] {
    screen_.ClearWindow();
    screen_.GotoXY(1, 1);
  };
  BellHook = [this] { screen_.Bell(); };
  AnsiReset();
}

// Clears the parser alone. It runs after every sequence, so reverse_, bold_ and the saved cursor
// must stay out of it. param_index_ is the number of the current parameter, counted from 1, so a
// sequence without parameters still has one, marked as omitted when it is executed.
void AnsiEmulator::AnsiReset() {
  pending_count_ = 0;
  private_marker_ = false;
  param_index_ = 1;
  for (auto& p : params_) p.length = 0;
  std::fill(std::begin(omitted_), std::end(omitted_), false);
  state_ = AnsiState::Ground;
}

void AnsiEmulator::ResetTerminal() {
  AnsiReset();
  reverse_ = false;
  bold_ = false;
  saved_x_ = 1;
  saved_y_ = 1;
  screen_.SetTextAttr(kDefaultForeground);
}

void AnsiEmulator::AnsiFeed(uint8_t c) {
  // Bytes beyond kMaxPending are still interpreted; they are just missing if the sequence is shown
  // as text.
  if (pending_count_ < kMaxPending) pending_[pending_count_++] = c;
  switch (state_) {
    case AnsiState::Ground:
      if (c == kEsc) {
        state_ = AnsiState::EscapeSeen;
      } else if (c == kFormFeed) {
        if (ClearScreenHook) ClearScreenHook();
      } else if (c == kBel) {
        if (BellHook) BellHook();
      } else {
        screen_.WriteChar(c);
        // Remembered for ESC [ b, which repeats it; control characters such as CR leave it alone.
        if (c >= ' ') last_glyph_ = c;
      }
      // The ESC that starts a sequence is never replayed.
      pending_count_ = 0;
      break;
    case AnsiState::EscapeSeen:
      if (c == '[') {
        state_ = AnsiState::CsiStart;
      } else {
        Fail();
      }
      break;
    case AnsiState::CsiStart:
    case AnsiState::AfterSeparator:
    case AnsiState::InNumber:
      if (c >= '0' && c <= '9') {
        Param& p = params_[param_index_ - 1];
        // Further digits are dropped, but the sequence goes on.
        if (p.length < kMaxDigits) p.digits[p.length++] = static_cast<char>(c);
        state_ = AnsiState::InNumber;
      } else if (c == '=' || c == '?' || c == '>' || c == '<') {
        // Private markers: ignored, the state stays, so a private mode such
        // as ESC [ ? 25 l is taken as a mode and does nothing.
        private_marker_ = true;
      } else if (c == ';') {
        // An empty parameter (ESC [ 1 ; ; 5 m) counts as omitted.
        if (param_index_ == kMaxParams) {
          Fail();
        } else {
          state_ = AnsiState::AfterSeparator;
          ++param_index_;
        }
      } else {
        // The parameters must be used before AnsiReset wipes them.
        AnsiExecute(c);
        AnsiReset();
      }
      break;
  }
}

void AnsiEmulator::Fail() {
  // Form feed and BEL go to the screen here like any other character.
  ShowPending(false);
  AnsiReset();
}

void AnsiEmulator::ShowPending(bool route_hooks) {
  for (int i = 0; i < pending_count_; ++i) {
    const uint8_t c = pending_[i];
    if (route_hooks && c == kFormFeed) {
      if (ClearScreenHook) ClearScreenHook();
    } else if (route_hooks && c == kBel) {
      if (BellHook) BellHook();
    } else {
      screen_.WriteChar(c);
    }
  }
}

// Turns the digits into numbers and carries out the sequence. An omitted parameter becomes 1, the
// usual default for movements; cases that default to 0 must consult omitted_, as mode does. So ESC
// [ J has p1 = 1 but mode = 0 and erases to the end, while ESC [ 1 J erases up to the cursor.
void AnsiEmulator::AnsiExecute(uint8_t final) {
  for (int i = 0; i < kMaxParams; ++i) {
    const Param& p = params_[i];
    omitted_[i] = p.length == 0;
    int32_t value = 0;
    for (int d = 0; d < p.length; ++d) value = value * 10 + (p.digits[d] - '0');
    // Five digits in a signed 16-bit integer: above 32767 wraps negative.
    values_[i] = omitted_[i] ? int16_t{1} : static_cast<int16_t>(static_cast<uint16_t>(value));
  }
  const int p1 = values_[0];
  const int p2 = values_[1];
  const int x = screen_.WhereX();
  const int y = screen_.WhereY();
  const int mode = omitted_[0] ? 0 : p1;
  // The counts of the later sequences: zero means one, as on a VT100.
  const int count = std::max(p1, 1);

  switch (final) {
    // The row comes first in the sequence, the column first in MoveTo: ESC [ 5 ; 10 H calls
    // MoveTo(10, 5).
    case 'H':
    case 'f':
      MoveTo(std::max(p2, 1), std::max(p1, 1));
      break;
    // A, B, C and D use p1, not count, so an explicit zero leaves the cursor where it is.
    case 'A':
      MoveTo(x, std::max(y - p1, 1));
      break;
    case 'B':
      MoveTo(x, y + p1);
      break;
    case 'C':
      MoveTo(x + p1, y);
      break;
    case 'D':
      MoveTo(std::max(x - p1, 1), y);
      break;
    case 'J':
      if (mode == 0) {
        EraseArea(x, y, kLineWidth, kScreenRows);
      } else if (mode == 1) {
        EraseArea(1, 1, x, y);
      } else if (mode == 2) {
        if (ClearScreenHook) ClearScreenHook();
      }
      break;
    case 'K':
      if (mode == 0) {
        screen_.ClearToEndOfLine();
      } else if (mode == 1) {
        EraseArea(1, y, x, y);
      } else if (mode == 2) {
        EraseArea(1, y, kLineWidth, y);
      }
      break;
    case 'm':
      // ESC [ m runs the loop once with an omitted parameter, taken as 0, which resets the
      // attributes. Skipping the used sub-parameters matters: otherwise the 5 in 38;5;n would
      // switch on blinking.
      for (int i = 0; i < param_index_; ++i) {
        const int p = omitted_[i] ? 0 : values_[i];
        if (p == 38 || p == 48) {
          int used = 0;
          const std::optional<uint8_t> colour = ExtendedColour(i + 1, p == 48, used);
          if (colour) SelectGraphicRendition(p, *colour);
          i += used;
        } else {
          SelectGraphicRendition(p);
        }
      }
      break;
    case 's':
      saved_x_ = x;
      saved_y_ = y;
      break;
    case 'u':
      MoveTo(saved_x_, saved_y_);
      break;
    // Modes are accepted and ignored; without these cases they would reach the default branch and
    // appear as text.
    case 'h':
    case 'l':
      break;
    case '@':
      ShiftCharacters(count);
      break;
    case 'P':
      ShiftCharacters(-count);
      break;
    case 'L':
      ShiftLines(y, count);
      MoveTo(1, y);  // as a VT102 leaves it
      break;
    case 'M':
      ShiftLines(y, -count);
      MoveTo(1, y);
      break;
    // The cursor's own column counts: five characters from column 10 cover columns 10 to 14.
    case 'X':
      EraseArea(x, y, std::min(x + count - 1, kLineWidth), y);
      break;
    case 'G':
      MoveTo(std::clamp(p1, 1, kLineWidth), y);
      break;
    case 'd':
      MoveTo(x, std::clamp(p1, 1, screen_.WindowRows()));
      break;
    case 'E':
      MoveTo(1, std::clamp(y + count, 1, screen_.WindowRows()));
      break;
    case 'F':
      MoveTo(1, std::clamp(y - count, 1, screen_.WindowRows()));
      break;
    // From column 10 with a count of 1: (9 / 8 + 1) * 8 + 1 = 17.
    case 'I':
      // TERM=ansi's tab: to the next stop, as often as asked.
      MoveTo(std::min(kLineWidth, ((x - 1) / 8 + count) * 8 + 1), y);
      break;
    case 'i':
      break;  // printer control: there is no printer
    // From column 17 one step gives (15 / 8 - 1 + 1) * 8 + 1 = 9, and from column 18 it gives 17.
    // The maximum stops at column 1.
    case 'Z':
      // Back to the previous stop (every eight columns), as often as asked.
      MoveTo(std::max(1, ((x - 2) / 8 - count + 1) * 8 + 1), y);
      break;
    // The cap of one screenful bounds the work a large count can ask for.
    case 'b':
      for (int i = 0; i < std::min(count, kLineWidth * kScreenRows); ++i) screen_.WriteChar(last_glyph_);
      break;
    case 'S':
      // The rows leave at the top as a line feed on the last row moves them.
      MoveTo(x, screen_.WindowRows());
      for (int i = 0; i < std::min(count, screen_.WindowRows()); ++i) screen_.WriteChar('\n');
      MoveTo(x, y);
      break;
    // Rows are copied downwards here, so those pushed past the window's last row are lost.
    case 'T':
      ShiftLines(1, count);
      break;
    case 'n':
      // A private query gets no answer and is not shown. The position report gives the row before
      // the column.
      if (private_marker_) break;
      if (mode == 6) Answer("\x1b[" + std::to_string(y) + ";" + std::to_string(x) + "R");
      if (mode == 5) Answer("\x1b[0n");
      break;
    case 'c':
      if (!private_marker_ && mode == 0) Answer("\x1b[?1;0c");  // a VT100 without options
      break;
    // An unknown sequence is shown without its ESC: ESC [ ? 1 q leaves "[?1q" on the screen. Form
    // feeds and BELs caught inside it act through their hooks.
    default:
      ShowPending(true);
      break;
  }
}

// Inserts blanks at the cursor for a positive count and deletes characters for a negative one,
// within the cursor's row. Inserting copies from the right end and deleting from the left, so no
// cell is overwritten before it has been read. The blanks take the current attribute.
void AnsiEmulator::ShiftCharacters(int count) {
  const int x = screen_.WhereX();
  const int y = screen_.WhereY();
  const int width = kLineWidth - x + 1;
  if (count == 0 || width <= 0) return;
  const int n = std::min(std::abs(count), width);
  const platform::ScreenCell blank{' ', screen_.TextAttr()};
  if (count > 0) {
    for (int col = kLineWidth; col >= x + n; --col) screen_.PutCell(col, y, screen_.CellAt(col - n, y));
    for (int col = x; col < x + n; ++col) screen_.PutCell(col, y, blank);
  } else {
    for (int col = x; col + n <= kLineWidth; ++col) screen_.PutCell(col, y, screen_.CellAt(col + n, y));
    for (int col = kLineWidth - n + 1; col <= kLineWidth; ++col) screen_.PutCell(col, y, blank);
  }
}

// Opens blank rows at `from` for a positive count and removes rows there for a negative one; rows
// above stay put. With 24 rows, from = 20 and count = 2, row 24 takes row 22, 23 takes 21 and 22
// takes 20, then 20 and 21 are blanked. The copy direction keeps sources intact, as in
// ShiftCharacters.
void AnsiEmulator::ShiftLines(int from, int count) {
  const int rows = screen_.WindowRows();
  const int height = rows - from + 1;
  if (count == 0 || height <= 0) return;
  const int n = std::min(std::abs(count), height);
  const platform::ScreenCell blank{' ', screen_.TextAttr()};
  auto copy_row = [&](int to, int src) {
    for (int col = 1; col <= kLineWidth; ++col) screen_.PutCell(col, to, screen_.CellAt(col, src));
  };
  auto blank_row = [&](int row) {
    for (int col = 1; col <= kLineWidth; ++col) screen_.PutCell(col, row, blank);
  };
  if (count > 0) {
    for (int row = rows; row >= from + n; --row) copy_row(row, row - n);
    for (int row = from; row < from + n; ++row) blank_row(row);
  } else {
    for (int row = from; row + n <= rows; ++row) copy_row(row, row + n);
    for (int row = rows - n + 1; row <= rows; ++row) blank_row(row);
  }
}

void AnsiEmulator::Answer(std::string_view bytes) {
  if (ReplyHook) ReplyHook(bytes);
}

// Writing a space in the last column would wrap the cursor and could scroll the window, so a range
// reaching that column is cleared with ClearToEndOfLine instead. The cursor is left moved;
// EraseArea puts it back.
void AnsiEmulator::EraseLinePart(int from, int to) {
  MoveTo(from, screen_.WhereY());
  if (to == kLineWidth) {
    screen_.ClearToEndOfLine();
  } else {
    for (int col = from; col <= to; ++col) screen_.WriteChar(' ');
  }
}

// Erases in reading order, not as a rectangle: from x1 to the end of row y1, the whole rows
// between, then row y2 up to x2. With the cursor at column 10 of row 3, ESC [ 1 J clears rows 1
// and 2 and columns 1 to 10 of row 3.
void AnsiEmulator::EraseArea(int x1, int y1, int x2, int y2) {
  const int save_x = screen_.WhereX();
  const int save_y = screen_.WhereY();
  // Rows below the window would turn into repeated erases of the cursor row,
  // wiping the text left of the cursor on the window's last row.
  y2 = std::min(y2, screen_.WindowRows());
  MoveTo(x1, y1);
  if (y1 >= y2) {
    EraseLinePart(x1, x2);
  } else {
    EraseLinePart(x1, kLineWidth);
    for (int row = y1 + 1; row <= y2 - 1; ++row) {
      MoveTo(1, row);
      EraseLinePart(1, kLineWidth);
    }
    MoveTo(1, y2);
    EraseLinePart(1, x2);
  }
  MoveTo(save_x, save_y);
}

// Reads the colour after a 38 or 48, with `first` the index of its selector. For ESC [ 38;5;196 m,
// first is 1, two sub-parameters are left, and entry 196 is looked up. `used` is set before the
// range checks, so the caller also skips the numbers of a rejected colour. Backgrounds choose
// among 8 colours because WithBackground keeps three bits.
std::optional<uint8_t> AnsiEmulator::ExtendedColour(int first, bool background, int& used) const {
  auto value = [&](int i) { return i < param_index_ && !omitted_[i] ? int{values_[i]} : 0; };
  auto in_range = [](int v) { return v >= 0 && v <= 255; };
  const int left = param_index_ - first;  // sub-parameters present
  const int form = value(first);
  used = std::min(left, 1);  // a form we cannot use: only its selector goes
  Rgb colour{};
  if (form == 5 && left >= 2) {
    used = 2;
    const int n = value(first + 1);
    if (!in_range(n)) return std::nullopt;
    colour = Palette256(n);
  } else if (form == 2 && left >= 4) {
    used = 4;
    colour = {value(first + 1), value(first + 2), value(first + 3)};
    if (!in_range(colour.r) || !in_range(colour.g) || !in_range(colour.b)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return NearestPcColour(colour, background ? 8 : 16);
}

// Under reverse the screen's attribute is stored swapped, so it is swapped back before the change
// and again afterwards; colours then land in the proper nibble. From 0x70 in reverse, code 27
// restores 0x07 and leaves it unswapped.
void AnsiEmulator::SelectGraphicRendition(int p, uint8_t extended_colour) {
  uint8_t a = screen_.TextAttr();
  if (reverse_) a = SwapNibbles(a);
  if (p == 0) {
    a = 0x07;
    reverse_ = false;
    bold_ = false;
  } else if (p == 1 || p == 4) {
    bold_ = true;
  } else if (p == 5) {
    a |= kBlinkBit;
  } else if (p == 7) {
    reverse_ = true;
  } else if (p == 8) {
    a = 0x00;
  } else if (p == 27) {
    reverse_ = false;
  } else if (p >= 30 && p <= 37) {
    a = WithForeground(a, kPcColour[p - 30]);
  } else if (p == 38) {
    a = WithForeground(a, extended_colour);
  } else if (p == 39) {
    a = WithForeground(a, kDefaultForeground);
  } else if (p >= 40 && p <= 47) {
    a = WithBackground(a, kPcColour[p - 40]);
  } else if (p == 48) {
    a = WithBackground(a, extended_colour);
  } else if (p == 49) {
    a = WithBackground(a, 0);
  }
  if (reverse_) a = SwapNibbles(a);
  // Added after the swap, so bold brightens the foreground actually displayed, and on every call,
  // because a new foreground colour replaces the old intensity bit.
  if (bold_) a |= kIntensityBit;
  screen_.SetTextAttr(a);
}

}  // namespace talvern
