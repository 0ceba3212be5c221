#pragma once
// Pop-up windows: a stack of at most five rectangles drawn over the screen,
// each with its saved background, so closing one restores the cells, the
// attributes and the cursor exactly as they were.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/console/text_screen.h"

namespace talvern {

struct PopupRecord {
  // Absolute screen coordinates, 1-based, inclusive.
  uint8_t left = 0;
  uint8_t top = 0;
  uint8_t right = 0;
  uint8_t bottom = 0;
  uint8_t body_attr = 0;
  bool framed = false;
  std::unique_ptr<platform::ScreenCell[]> saved;  // the rectangle's cells and attributes
  uint16_t saved_cursor = 0;   // row in the high byte, column in the low, 0-based
};

inline constexpr int kMaxPopups = 5;

struct PopupStackState {
  // 1..Count are the open pop-ups, the newest at Count; 0 is the base the
  // terminal loop sets (its TerminalWindow), reapplied when the rest are gone.
  PopupRecord* Entries[kMaxPopups + 1] = {};
  int Count = 0;
};

extern PopupStackState PopupStack;

// Frame characters (code page 437).
inline constexpr uint8_t kFrameTopLeft = 0xD5;
inline constexpr uint8_t kFrameHorizontal = 0xCD;
inline constexpr uint8_t kFrameTopRight = 0xB8;
inline constexpr uint8_t kFrameVertical = 0xB3;
inline constexpr uint8_t kFrameBottomLeft = 0xD4;
inline constexpr uint8_t kFrameBottomRight = 0xBE;

// Saves the rectangle and the cursor, draws the frame and its centred title
// (framed only), makes the inside the text window in `body_attr` and clears
// it. nullptr when five pop-ups are open, memory is short (then nothing
// stays allocated) or the rectangle lies off the screen.
PopupRecord* OpenPopup(int left, int top, int right, int bottom, uint8_t body_attr, uint8_t frame_attr,
                       bool framed, std::string_view title);
// Closes the topmost pop-up (`record`; nullptr does nothing): restores its
// rectangle and the cursor, reapplies the pop-up below (or the whole screen)
// and releases the record.
void ClosePopup(PopupRecord* record);
// The text window becomes the pop-up's inside (or its whole area when not
// framed) and the text attribute its body attribute.
void ApplyPopup(const PopupRecord* record);
// ApplyPopup of entry Count (entry 0 when Count is 0; the whole screen when
// that is not set).
void ApplyTopPopup();
// Empties the stack (start-up).
void ResetPopupStack();

}  // namespace talvern
