#pragma once
// The ANSI emulator: a byte-at-a-time state machine for a subset of the
// ESC [ sequences (cursor moves, erasing, colours, saving the cursor, and
// what TERM=ansi and BBS software use besides: inserting and deleting
// characters and lines, erasing characters, column and row addressing,
// repeat, tabs forward and back, scrolling, and answers to cursor-position
// and device requests). It draws only through AnsiScreen, so it runs without
// a real screen in tests and under the fuzzer. A sequence it cannot use is
// shown as text, never swallowed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/console/text_screen.h"

namespace talvern {

// What the emulator needs of the screen unit. Coordinates are 1-based and
// relative to the current text window.
class AnsiScreen {
 public:
  virtual ~AnsiScreen() = default;
  // Text output at the cursor: CR, LF, BS and BEL handled, the window scrolls.
  virtual void WriteChar(uint8_t c) = 0;
  virtual void ClearWindow() = 0;  // blanks in the text attribute, cursor to (1, 1)
  virtual void ClearToEndOfLine() = 0;
  virtual int WhereX() = 0;
  virtual int WhereY() = 0;
  // A position outside the window leaves the cursor where it is.
  virtual void GotoXY(int x, int y) = 0;
  virtual int WindowRows() = 0;
  virtual uint8_t TextAttr() = 0;
  virtual void SetTextAttr(uint8_t attr) = 0;
  // The default bell: 220 Hz for 200 ms.
  virtual void Bell() = 0;
  // One cell of the window, read and written in place (the cursor stays).
  virtual platform::ScreenCell CellAt(int x, int y) = 0;
  virtual void PutCell(int x, int y, platform::ScreenCell cell) = 0;
};

enum class AnsiState : uint8_t { Ground = 0, EscapeSeen = 1, CsiStart = 2, AfterSeparator = 3, InNumber = 4 };

class AnsiEmulator {
 public:
  static constexpr int kMaxPending = 10;
  static constexpr int kMaxParams = 5;
  static constexpr int kMaxDigits = 5;
  static constexpr int kLineWidth = 80;
  static constexpr int kScreenRows = 25;

  // Installs the default hooks (clear the window and home the cursor; the
  // screen's bell) and resets the state machine.
  explicit AnsiEmulator(AnsiScreen& screen);

  void AnsiFeed(uint8_t c);
  // Empties the sequence collected so far and returns to Ground; leaves the
  // attribute, the reverse and bold flags and the saved cursor alone.
  void AnsiReset();
  // AnsiReset, and the attribute, the reverse and bold flags and the saved
  // cursor as at start: the terminal a newly chosen emulation shows.
  void ResetTerminal();

  // Form feed and BEL outside a sequence (and as a sequence's unknown final).
  std::function<void()> ClearScreenHook;
  std::function<void()> BellHook;
  // Answers to cursor-position, status and device-attribute requests, to go
  // out on the line.
  std::function<void(std::string_view bytes)> ReplyHook;

  AnsiState state() const { return state_; }
  bool reverse() const { return reverse_; }
  bool bold() const { return bold_; }

 private:
  struct Param {
    char digits[kMaxDigits] = {};
    uint8_t length = 0;
  };

  void Fail();
  void AnsiExecute(uint8_t final);
  void ShowPending(bool route_hooks);
  void MoveTo(int x, int y) { screen_.GotoXY(x, y); }
  void EraseLinePart(int from, int to);
  void EraseArea(int x1, int y1, int x2, int y2);
  // `extended_colour` is the PC colour of SGR 38 and 48.
  void SelectGraphicRendition(int p, uint8_t extended_colour = 0);
  // The sub-parameters of SGR 38 or 48 from parameter index `first` (0-based):
  // 5;n or 2;r;g;b, as the nearest PC colour (of 8 for a background);
  // `used` counts the parameters taken.
  std::optional<uint8_t> ExtendedColour(int first, bool background, int& used) const;
  // Insert (positive) or delete (negative) `count` characters at the cursor:
  // the rest of the row shifts, blanks in the text attribute fill in.
  void ShiftCharacters(int count);
  // Insert or delete `count` lines at row `from`, down to the window's end.
  void ShiftLines(int from, int count);
  void Answer(std::string_view bytes);

  AnsiScreen& screen_;
  AnsiState state_ = AnsiState::Ground;
  uint8_t pending_[kMaxPending] = {};
  uint8_t pending_count_ = 0;
  Param params_[kMaxParams];
  int param_index_ = 1;  // 1-based, as the sequences count them
  int16_t values_[kMaxParams] = {};
  bool omitted_[kMaxParams] = {};
  bool private_marker_ = false;  // the sequence had a ? = > or <
  uint8_t last_glyph_ = ' ';  // what REP repeats
  bool reverse_ = false;
  bool bold_ = false;
  int saved_x_ = 1;
  int saved_y_ = 1;
};

}  // namespace talvern
