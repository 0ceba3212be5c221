#pragma once
// The application's attributes (foreground bits 0-3, background 4-6, blink 7)
// and the screen rows it reserves for messages and the status line.
#include <cstdint>

namespace talvern {

inline constexpr uint8_t NormalAttr = 0x07;
inline constexpr uint8_t StatusAttr = 0x0F;
inline constexpr uint8_t PromptAttr = 0x17;
inline constexpr uint8_t MessageAttr = 0x70;
inline constexpr uint8_t BannerAttr = 0x70;
inline constexpr uint8_t DialogAttr = 0x70;
inline constexpr uint8_t BarAttr = 0x0F;

// True on a VGA: the colour member of each attribute pair, else monochrome.
extern bool ColourScheme;
// Screen rows - 2 and screen rows - 1; set at start-up from the screen height.
extern uint8_t MessageRow;
extern uint8_t StatusRow;

inline uint8_t PopupBodyAttr() { return ColourScheme ? 0x1F : 0x70; }
inline uint8_t PopupFrameAttr() { return ColourScheme ? 0x0F : 0x70; }
inline uint8_t LabelAttr() { return ColourScheme ? 0x1E : 0x78; }
inline uint8_t ValueAttr() { return ColourScheme ? 0x1F : 0x70; }

}  // namespace talvern
