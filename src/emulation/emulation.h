#pragma once
// A terminal emulation as the terminal loop sees it: received bytes go in by
// the block, the terminal window of the text screen shows the result, and
// what the emulation has to say to the far side (answers to its questions,
// the bytes of a key) comes back out. The loop, the status line and the
// dialogs never learn which emulation is behind it.
//
// An emulation draws only inside the terminal window (the screen's current
// text window while the loop runs) and only from Feed, Reset and Redraw.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/console/key_decoder.h"
#include "platform/console/text_screen.h"

namespace talvern {

class Emulation {
 public:
  virtual ~Emulation() = default;

  // Received bytes in the order they came. A sequence or a UTF-8 character
  // may be split anywhere between two calls.
  virtual void Feed(const uint8_t* data, size_t length) = 0;

  // Back to the terminal a program finds at power-on: parser, modes,
  // attributes, cursor; an emulation that keeps its own screen blanks it.
  // Nothing is drawn until Redraw.
  virtual void Reset() = 0;
  // Draws the emulation's own screen into the terminal window again, cursor
  // included (after something else drew there). An emulation whose screen
  // is the text window itself leaves it alone.
  virtual void Redraw() = 0;

  // Its name on the status line and in the options dialog ("VT", "ANSI").
  virtual std::string_view Name() const = 0;
  // The terminal type a program on the far side is told (TERM of an exec:
  // child, a telnet terminal-type answer): one whose terminfo entry names
  // only what this emulation does.
  virtual std::string_view TerminalType() const = 0;

  // The bytes this emulation sends for a key, as the modes the far side set
  // ask (application cursor keys, modifiers); empty when it has none of its
  // own and the terminal's base key table applies. Valid until the next
  // call on the emulation.
  virtual std::string_view KeySequence(platform::PcKey key) = 0;
  // What goes out before (`start`) and after a paste: the brackets when the
  // far side asked for bracketed paste, else nothing. Valid as KeySequence's.
  virtual std::string_view PasteBracket(bool /*start*/) { return {}; }

  // What the emulation answers on its own (cursor position, device
  // attributes): to go out on the line as it is, from inside Feed.
  std::function<void(std::string_view bytes)> ReplyHook;

  // A row that leaves the top of the terminal window when the whole window
  // scrolls up (not a scroll region inside it, not the alternate screen),
  // called before the row is gone; `row` holds `columns` cells as the text
  // screen stores them.
  std::function<void(const platform::ScreenCell* row, int columns)> ScrollOffHook;

 protected:
  void Reply(std::string_view bytes) {
    if (ReplyHook && !bytes.empty()) ReplyHook(bytes);
  }
  void RowScrolledOff(const platform::ScreenCell* row, int columns) {
    if (ScrollOffHook) ScrollOffHook(row, columns);
  }
};

}  // namespace talvern
