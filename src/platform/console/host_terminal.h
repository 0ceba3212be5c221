#pragma once
// The user's terminal as the PC's display: the cell buffer drawn at the top
// left with plain ECMA-48/xterm sequences (cursor position, colours, the
// alternate screen), which xterm, rxvt, tmux and the Linux console share.
//
// ScreenRenderer turns cells into bytes and knows nothing of file
// descriptors, so tests render into a string. The host terminal functions
// below own the real one: modes, pacing, resizes and every way out.
#include <cstdint>
#include <string>

#include "platform/console/text_screen.h"

namespace talvern::platform {

class ScreenRenderer {
 public:
  ScreenRenderer() = default;

  // The host terminal's size. Smaller than 80x25: what fits is drawn and the
  // last usable row says so.
  void SetHostSize(int columns, int rows);
  bool Clipped() const { return host_columns_ < kScreenColumns || host_rows_ < kScreenRows; }

  // The next Render redraws everything (start, resize, after a child ran).
  void Invalidate() { valid_ = false; }

  // Appends to `out` what brings the host from the last frame to `screen`:
  // only cells that changed, then the cursor. Cell contents are always
  // written as their code-page-437 glyphs in UTF-8, never as control bytes.
  void Render(const TextScreen& screen, std::string& out);

  // The SGR sequence that selects a PC attribute.
  static void AppendAttribute(uint8_t attr, std::string& out);
  static void AppendGlyph(uint8_t ch, std::string& out);

 private:
  void MoveTo(int column, int row, std::string& out);
  void DrawNotice(std::string& out);

  ScreenCell shown_[kScreenRows][kScreenColumns];
  bool valid_ = false;
  int host_columns_ = kScreenColumns;
  int host_rows_ = kScreenRows;
  int at_column_ = 0;  // where the host cursor is; 0 = not known
  int at_row_ = 0;
  int attr_ = -1;  // the host's current colours; -1 = not known
  bool cursor_shown_ = false;
  bool cursor_known_ = false;
};

// Takes the terminal on standard input/output: raw keys, alternate screen,
// no autowrap, the screen drawn and kept up to date (at most ~60 frames a
// second while it changes, and always before the program waits). Installs
// the restore for every way out: exit, the platform's exit chain, fatal
// signals (chained to handlers installed before), std::terminate. False
// (and nothing changed) when standard input or output is not a terminal.
bool StartHostTerminal();
// Puts the terminal back as it was: modes, main screen, a visible cursor.
// What the last screen showed is left on the main screen. Safe to repeat;
// at exit it happens by itself.
void StopHostTerminal();
bool HostTerminalActive();

// Draws what changed now (the owning thread only; elsewhere nothing).
void PresentScreen();

// Paints `screen` instead of the program's screen, which goes on changing
// unseen beneath it (a view over the terminal while it receives); nullptr
// paints the program's screen again. `screen` must outlive its showing.
void ShowOtherScreen(const TextScreen* screen);
// The screen the host terminal paints: the program's, or the one given.
const TextScreen& ShownScreen();

// For a child program (the DOS shell): the terminal as the user had it and
// the keyboard left alone; then taken back and redrawn.
void SuspendHostTerminal();
void ResumeHostTerminal();

}  // namespace talvern::platform
