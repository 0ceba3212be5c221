#include "app/line_editor.h"

#include <algorithm>
#include <string>

#include "app/app_screen.h"

namespace talvern {

namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kDel = 127;
constexpr uint8_t kCtrlC = 3;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kEsc = 27;

// Where the field starts and how many characters fit on its row before the
// window's last column, which keeps the cursor. A longer text shows its end,
// so the field never runs onto the row below.
struct Field {
  int column = 1;
  int row = 1;
  std::size_t room = 1;

  void Show(const String255& s) const {
    const std::size_t shown = std::min(s.size(), room);
    std::string cells(s.view().substr(s.size() - shown));
    cells.resize(room + 1, ' ');
    app_screen::WriteAt(column, row, cells, app_screen::TextAttr());
    app_screen::SetCursorPosition(column + static_cast<int>(shown), row);
  }
};

void EraseChars(String255& s, std::size_t n, const Field& field) {
  for (std::size_t i = 0; i < n && !s.empty(); ++i) s.pop_back();
  field.Show(s);
}

}  // namespace

bool EditLine(String255& s, int maximum) {
  const std::size_t max = maximum < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(maximum), 255);
  Field field;
  field.column = app_screen::CursorColumn();
  field.row = app_screen::CursorRow();
  field.room = static_cast<std::size_t>(std::max(1, app_screen::WindowRight() - field.column));
  field.Show(s);
  bool cancelled = false;
  bool replace = !s.empty();
  uint8_t c = 0;
  do {
    c = app_screen::ReadKey();
    if (c == kBackspace || c == kDel) {
      EraseChars(s, 1, field);
    } else if (c == 0) {
      cancelled = app_screen::ReadKey() == 0;
    } else if (c == kCtrlC || c == kEnter || c == kEsc) {
      cancelled = c != kEnter;
    } else if (c >= 32) {
      // Typing replaces the default as a whole.
      if (replace) EraseChars(s, s.size(), field);
      if (s.size() < max) {
        s.push_back(static_cast<char>(c));
        field.Show(s);
      }
    }
    replace = false;
  } while (c != kEnter && !cancelled);
  app_screen::WriteChar('\r');
  app_screen::WriteChar('\n');
  return cancelled;
}

}  // namespace talvern
