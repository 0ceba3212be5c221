#pragma once
// The one-line editor of the prompts: edits a string at the cursor with the
// keyboard, in the current window and attribute.
#include "platform/support/fixed_string.h"

namespace talvern {

// Shows `s` as the default; the first printable key replaces it as a whole,
// Backspace/DEL remove the last character, keys beyond `maximum` characters
// are ignored. Enter ends; Esc, Ctrl-C or an extended key with scan code 0
// cancel (then `s` holds what was typed). Ends with a line break. Returns
// cancelled.
bool EditLine(String255& s, int maximum);

}  // namespace talvern
