#pragma once
// F4: capture on (asking for the file and whether to append) and off.

namespace talvern {

void CaptureToggleCommand();

}  // namespace talvern
