/*
 * Writes messages, errors, prompts and questions on one screen row and takes the keys that answer
 * them. Messages go through ShowMessage, which also ends a held one. The prompts run between
 * StartPrompt and EndPrompt, which save and restore the caller's place on the screen. A held
 * message is cleared on time only if ExpireHeldMessage is called again and again.
 */
#include "app/message_row.h"

#include "app/app_screen.h"
#include "app/line_editor.h"
#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/text_format.h"
#include "serial/tick_timer.h"

namespace talvern {

namespace {

constexpr uint8_t kEnter = 13;
// A message shown by HoldMessage, until its time is over.
bool message_held = false;
TickTimer held_until;
constexpr uint8_t kEsc = 27;

void Tone(int hertz, uint16_t ms) {
  app_screen::Sound(hertz);
  DelayMilliseconds(ms);
  app_screen::NoSound();
}

// Where the caller's text and cursor were, for putting them back.
struct SavedPlace {
  int column, row;
  uint8_t attr;
};

// The start of every prompt: the message row cleared, the prompt written
// there in PromptAttr across the whole screen's width.
SavedPlace StartPrompt(std::string_view prompt) {
  const SavedPlace place{app_screen::CursorColumn(), app_screen::CursorRow(), app_screen::TextAttr()};
  ClearMessage();
  app_screen::SetTextAttr(PromptAttr);
  app_screen::SetWindow(1, 1, platform::kScreenColumns, app_screen::ScreenRows());
  app_screen::GotoXY(1, MessageRow);
  app_screen::Write(prompt);
  return place;
}

void EndPrompt(const SavedPlace& place) {
  // This sets the window and may change the attribute, so the caller's attribute and cursor can
  // only be put back after it.
  ApplyTopPopup();
  ClearMessage();
  app_screen::SetTextAttr(place.attr);
  app_screen::SetCursorPosition(place.column, place.row);
}

}  // namespace

uint8_t ShowMessage(std::string_view text, bool wait, bool beep) {
  // A new message, even a blank one, takes over the row; the timer of an earlier held one must not
  // clear it later.
  message_held = false;
  app_screen::WriteAt(1, MessageRow, Centre(text, 80).view(), MessageAttr);
  if (beep) Tone(220, 500);
  if (!wait) return 0;
  uint8_t key = app_screen::ReadKey();
  if (key == 0) key = app_screen::ReadKey();
  return key;
}

void ClearMessage() { ShowMessage(" ", false, false); }

void FlashMessage(std::string_view text, uint16_t milliseconds) {
  ShowMessage(text, false, false);
  DelayMilliseconds(milliseconds);
  ClearMessage();
}

void HoldMessage(std::string_view text, uint16_t milliseconds) {
  ShowMessage(text, false, false);
  // Set after ShowMessage, which resets the flag.
  message_held = true;
  // Ticks run at 18.2 per second and are rounded up, so the message is not cut short: 1500 ms are
  // 27.3 ticks and give 28.
  StartTimer(held_until, static_cast<int32_t>((int64_t{milliseconds} * 182 + 9999) / 10000));
}

void ExpireHeldMessage() {
  if (!message_held || !TimerDone(held_until)) return;
  message_held = false;
  ClearMessage();
}

uint8_t ShowError(std::string_view text) {
  std::string shown(text);
  shown += kErrorDismissal;
  const uint8_t key = ShowMessage(shown, true, true);
  ClearMessage();
  return key;
}

bool InputField(std::string_view prompt, int maximum, String255& s) {
  const SavedPlace place = StartPrompt(prompt);
  app_screen::SetTextAttr(MessageAttr);
  const bool cancelled = EditLine(s, maximum);
  EndPrompt(place);
  return !cancelled;
}

// Cancelling does not bring the default back: `s` then holds what was typed.
bool InputLine(std::string_view prompt, int maximum, String255& s) { return InputField(prompt, maximum, s) && !s.empty(); }

bool AskYesNo(std::string_view prompt, char default_answer) {
  const char fallback = UpCase(default_answer);
  const SavedPlace place = StartPrompt(prompt);
  app_screen::SetTextAttr(MessageAttr);
  const char shown[] = {'[', fallback, ']'};
  app_screen::Write(std::string_view(shown, 3));
  // After "[Y]" the cursor stands one column past the bracket; two back is the letter.
  app_screen::GotoXY(app_screen::WhereX() - 2, app_screen::WhereY());
  char answer = 0;
  const uint8_t key = app_screen::ReadKey();
  if (key == kEsc) {
    answer = 'N';
  } else if (key == kEnter) {
    answer = fallback;
  } else if (key == 0) {
    // Read here so that it is not left over as the next key; `answer` stays 0 and the result is
    // false.
    app_screen::ReadKey();  // the scan code: neither yes nor no
  } else {
    answer = UpCase(static_cast<char>(key));
  }
  EndPrompt(place);
  return answer == 'Y';
}

void Beep() { Tone(440, 800); }

}  // namespace talvern
