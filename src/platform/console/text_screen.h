#pragma once
// The PC text screen: 80x25 cells of a code-page-437 byte and an attribute,
// a text window, a current attribute and a cursor. Everything the program
// shows goes through here; the host terminal only copies the cells out.
//
// Coordinates are 1-based ints. "Absolute" means screen coordinates
// (column 1..80, row 1..25); WhereX/WhereY/GotoXY are relative to the text
// window, as the application's dialogs and the emulator count.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvern::platform {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

// Attribute bits: foreground 0-3, background 4-6, blink 7.
inline constexpr uint8_t kForegroundMask = 0x0F;
inline constexpr uint8_t kBackgroundMask = 0x70;
inline constexpr uint8_t kBlinkBit = 0x80;

struct ScreenCell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  friend bool operator==(const ScreenCell&, const ScreenCell&) = default;
};

enum class DisplayAdapter : uint8_t { Monochrome, Cga, Ega, Vga };

class TextScreen {
 public:
  // Blank screen in 0x07, window the whole screen, cursor at (1, 1), shown.
  TextScreen();

  // --- geometry and adapter
  int ScreenColumns() const { return kScreenColumns; }
  int ScreenRows() const { return kScreenRows; }
  // The host always stands in for a VGA, so colours are on.
  DisplayAdapter Adapter() const { return DisplayAdapter::Vga; }
  bool IsVga() const { return Adapter() == DisplayAdapter::Vga; }

  // --- text window (absolute coordinates, inclusive)
  // An empty or off-screen rectangle is ignored. The cursor goes to the
  // window's top-left cell.
  void Window(int left, int top, int right, int bottom);
  void FullWindow() { Window(1, 1, kScreenColumns, kScreenRows); }
  int WindowLeft() const { return left_; }
  int WindowTop() const { return top_; }
  int WindowRight() const { return right_; }
  int WindowBottom() const { return bottom_; }
  int WindowColumns() const { return right_ - left_ + 1; }
  int WindowRows() const { return bottom_ - top_ + 1; }

  // --- current text attribute (used by WriteChar, clearing, scrolling)
  uint8_t TextAttr() const { return attr_; }
  void SetTextAttr(uint8_t attr) { attr_ = attr; }

  // --- cursor
  // Window-relative. A position outside the window is ignored.
  int WhereX() const { return cursor_col_ - left_ + 1; }
  int WhereY() const { return cursor_row_ - top_ + 1; }
  void GotoXY(int x, int y);
  // Absolute, as the BIOS video service reads and sets it. A position off
  // the screen is ignored.
  int CursorColumn() const { return cursor_col_; }
  int CursorRow() const { return cursor_row_; }
  void SetCursorPosition(int column, int row);
  void ShowCursor(bool visible);
  bool CursorVisible() const { return cursor_visible_; }

  // --- text output at the cursor, inside the window
  // CR: column 1. LF: next row; on the last row the window's rows scroll up
  // and the new row is blank in the text attribute. BS: one column left if
  // not already in column 1, nothing erased. BEL: Bell(). TAB: to the next
  // column 8k+1 of the window (its last column when none is left), nothing
  // written. Every other byte (0, 12, 27, 127 too) is stored as a glyph in the
  // text attribute and the cursor advances; after the last column it wraps at
  // once to the next row.
  void WriteChar(uint8_t c);
  void WriteText(std::string_view text);
  void WriteLine(std::string_view text) { WriteText(text); WriteChar('\r'); WriteChar('\n'); }
  // Blanks in the text attribute, cursor to (1, 1).
  void ClearWindow();
  // Blanks in the text attribute from the cursor to the window's right edge.
  void ClearToEndOfLine();

  // --- direct writes: absolute position, own attribute, every byte a
  // glyph, cursor untouched, clipped at the screen's edges.
  void WriteAt(int column, int row, std::string_view text, uint8_t attr);
  void FillAt(int column, int row, uint8_t ch, int count, uint8_t attr);

  // --- saving and restoring an absolute rectangle (inclusive corners)
  // Cells needed to save the rectangle; 0 for an empty or off-screen one.
  // Corners are clipped to the screen. Callers allocate (and may fail
  // gracefully) before saving.
  static size_t RectCellCount(int left, int top, int right, int bottom);
  // Copies the rectangle row by row into `out` (RectCellCount cells).
  void SaveRect(int left, int top, int right, int bottom, ScreenCell* out) const;
  // Puts back what SaveRect stored, cells and attributes exactly.
  void RestoreRect(int left, int top, int right, int bottom, const ScreenCell* in);

  // --- sound
  // The host terminal has one sound: a tone is one BEL to it, whatever the
  // frequency. NoSound ends nothing; callers pause between the two with
  // DelayMilliseconds / HostSleepMilliseconds as they did with the speaker.
  void Sound(int hertz);
  void NoSound() {}
  // Sound, pause `ms` (through the tick source), NoSound.
  void Tone(int hertz, uint32_t ms);
  // The BEL written as text: one ring.
  void Bell();
  uint64_t BellCount() const { return bell_count_; }

  // --- reading back (tests, the host terminal renderer)
  // Absolute; off-screen positions read as a blank in 0x07.
  ScreenCell CellAt(int column, int row) const;
  // The row's characters as a string of bytes (80 long).
  std::string RowBytes(int row) const;
  const ScreenCell* Cells() const { return &cells_[0][0]; }
  // Bumps on every change of cells, cursor or cursor visibility, so a
  // renderer can skip a frame when nothing changed.
  uint64_t ChangeCount() const { return change_count_; }

  // Called after every change (cells, cursor, visibility) and on every
  // ring: the host terminal uses it to pace frames while data streams and
  // to pass the bell on. One observer; nullptr removes it.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void ScreenChanged() {}
    virtual void ScreenBell() {}
  };
  void SetObserver(Observer* observer) { observer_ = observer; }

 private:
  friend void ResetScreen();
  ScreenCell& At(int column, int row) { return cells_[row - 1][column - 1]; }
  void LineFeed();
  void ScrollWindowUp();
  void Changed();
  void KeepCursorInWindow();

  ScreenCell cells_[kScreenRows][kScreenColumns];
  int left_ = 1;
  int top_ = 1;
  int right_ = kScreenColumns;
  int bottom_ = kScreenRows;
  int cursor_col_ = 1;
  int cursor_row_ = 1;
  uint8_t attr_ = 0x07;
  bool cursor_visible_ = true;
  uint64_t change_count_ = 0;
  uint64_t bell_count_ = 0;
  Observer* observer_ = nullptr;
};

// The program's one screen (the PC has one). Tests may use their own
// TextScreen objects or this one; ResetScreen() puts it back to power-on.
TextScreen& Screen();
void ResetScreen();

}  // namespace talvern::platform
