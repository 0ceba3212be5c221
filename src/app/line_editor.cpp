/*
 * Edits one prompt line in place, changing the string and the screen together key by key until
 * Enter or a cancelling key.
 */
#include "app/line_editor.h"

#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"

namespace talvern {

namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kDel = 127;
constexpr uint8_t kCtrlC = 3;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kEsc = 27;

// Backspace only moves the cursor, so a blank is written over the character and the cursor moved
// back again.
void EraseChars(String255& s, std::size_t n) {
  auto& screen = platform::Screen();
  for (std::size_t i = 0; i < n && !s.empty(); ++i) {
    s.pop_back();
    screen.WriteChar(kBackspace);
    screen.WriteChar(' ');
    screen.WriteChar(kBackspace);
  }
}

}  // namespace

bool EditLine(String255& s, int maximum) {
  auto& screen = platform::Screen();
  const std::size_t max = maximum < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(maximum), 255);
  screen.WriteText(s.view());
  bool cancelled = false;
  bool replace = !s.empty();
  uint8_t c = 0;
  do {
    c = platform::ReadKey();
    if (c == kBackspace || c == kDel) {
      EraseChars(s, 1);
    } else if (c == 0) {
      // A 0 announces an extended key; its scan code is read here so that it is not taken for the
      // next key.
      cancelled = platform::ReadKey() == 0;
    } else if (c == kCtrlC || c == kEnter || c == kEsc) {
      cancelled = c != kEnter;
    } else if (c >= 32) {
      // Typing replaces the default as a whole.
      if (replace) EraseChars(s, s.size());
      if (s.size() < max) {
        s.push_back(static_cast<char>(c));
        screen.WriteChar(c);
      }
    }
    // The first key of any kind settles this: with TALVERN.DAT as default, typing x leaves x, but
    // Backspace and then x leaves TALVERN.DAx.
    replace = false;
  } while (c != kEnter && !cancelled);
  screen.WriteChar('\r');
  screen.WriteChar('\n');
  return cancelled;
}

}  // namespace talvern
