#pragma once
// The message row above the status line: timed messages, error messages that
// wait for a key and beep, prompts with a line editor, and yes/no questions.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/support/fixed_string.h"

namespace talvern {

// `text` centred in 80 columns on MessageRow in MessageAttr. With `beep`,
// 220 Hz for 500 ms; with `wait`, reads a key and returns it (the scan code
// for an extended key); 0 otherwise.
uint8_t ShowMessage(std::string_view text, bool wait, bool beep);
// 80 blanks in MessageAttr.
void ClearMessage();
// Shows `text` for `milliseconds`, then clears the row.
void FlashMessage(std::string_view text, uint16_t milliseconds);
// Shows `text` for `milliseconds` without waiting: the row is cleared by the
// first ExpireHeldMessage after that time, or taken by the next message.
void HoldMessage(std::string_view text, uint16_t milliseconds);
// Clears a held message whose time is over; cheap enough to call often.
void ExpireHeldMessage();
// What an error adds to say how it goes away: any key, which does nothing
// else.
inline constexpr std::string_view kErrorDismissal = " - press a key";
// ShowMessage(text + kErrorDismissal, true, true); the row is cleared once
// the key is in, so the key is seen to have done its one thing.
uint8_t ShowError(std::string_view text);

// Prompts on the message row and edits `s` (its value is the default). True
// when confirmed with Enter and not empty. The window, the attribute and the
// cursor are as before afterwards, the message row cleared.
bool InputLine(std::string_view prompt, int maximum, String255& s);
template <std::size_t N>
bool InputLine(std::string_view prompt, int maximum, FixedString<N>& s) {
  String255 text(s.view());
  const bool result = InputLine(prompt, std::min<int>(maximum, static_cast<int>(N)), text);
  s.Assign(text.view());
  return result;
}

// As InputLine, but an empty answer counts: true unless cancelled (Esc,
// Ctrl-C), for fields that may be left empty.
bool InputField(std::string_view prompt, int maximum, String255& s);

// Prompt, then "[" default "]" with the cursor on the default letter. Enter
// takes the default, Esc is "N", an extended key is neither. True for "Y".
bool AskYesNo(std::string_view prompt, char default_answer);

// 440 Hz for 800 ms.
void Beep();

}  // namespace talvern
