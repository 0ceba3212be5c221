#pragma once
// The scroll-back as the user sees it. Rows that scroll off the terminal
// window, and the rows a clear from the far end wipes, go into the app's
// ring; Alt-S opens a view over the window that pages through the ring and
// the window below it, and searches them, while the terminal goes on
// receiving underneath (the view follows new rows while it is at the
// bottom).
#include <cstdint>

namespace talvern {

struct TerminalApp;

// The emulations' scrolled-off rows into app.Scrollback (the terminal loop
// calls it as it starts).
void ConnectScrollback(TerminalApp& app);
// The window's rows down to the last that is not blank into the ring, as a
// clear from the far end is about to wipe them.
void KeepWindowRows(TerminalApp& app);

// Alt-S: the view, until Esc.
void ScrollbackCommand();

}  // namespace talvern
