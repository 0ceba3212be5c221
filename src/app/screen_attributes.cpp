/*
 * Holds the monochrome and standard-height defaults that stand until other code assigns them.
 */
#include "app/screen_attributes.h"

#include "platform/console/text_screen.h"

namespace talvern {

bool ColourScheme = false;
uint8_t MessageRow = platform::kScreenRows - 2;
uint8_t StatusRow = platform::kScreenRows - 1;

}  // namespace talvern
