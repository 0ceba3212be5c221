/*
 * Keeps track of which of three emulations is in use and hands it out by reference, so callers
 * need not know its class. Selecting one resets it and passes on its terminal type at once, but
 * only flags the drawing, which waits for RedrawSelectedEmulation. Replies go through SendReply to
 * whatever port is open at that moment, and are dropped when there is none.
 */
#include "app/terminal_emulation.h"

#include <cctype>

#include "app/app_screen.h"
#include "app/terminal_app.h"
#include "emulation/ansi_emulation.h"
#include "emulation/hex_emulation.h"
#include "emulation/vt_emulation.h"
#include "platform/support/terminal_identity.h"

namespace talvern {
namespace {

EmulationKind current_kind = EmulationKind::kAnsi;
bool redraw_pending = false;

VtEmulation& ScreenVtEmulation() {
  // Built on the first call and the same object afterwards, so references handed out stay valid.
  static VtEmulation emulation(app_screen::Device());
  return emulation;
}

HexEmulation& ScreenHexEmulation() {
  static HexEmulation emulation(app_screen::Device());
  return emulation;
}

// An answer goes out whole or, when the output buffer has no room for it,
// not at all: half an answer would read as garbage.
void SendReply(std::string_view bytes) {
  TerminalApp* app = CurrentAppOrNull();
  if (app == nullptr) return;
  CommPort* port = app->TerminalUart.PortOrNull();
  if (port == nullptr || port->OutputRoom() < bytes.size()) return;
  for (char c : bytes) port->WriteChar(static_cast<uint8_t>(c));
}

// Only `a` is lowered, so `b` must be in lower case: "VT" matches "vt", but not the other way
// round.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

}  // namespace

Emulation& EmulationOf(EmulationKind kind) {
  if (kind == EmulationKind::kVt) return ScreenVtEmulation();
  if (kind == EmulationKind::kHex) return ScreenHexEmulation();
  return ScreenAnsiEmulation();
}

Emulation& CurrentEmulation() { return EmulationOf(current_kind); }
EmulationKind CurrentEmulationKind() { return current_kind; }

void SelectEmulation(EmulationKind kind) {
  // Set first, because the CurrentEmulation() calls below must reach the new emulation, not the
  // one being left.
  current_kind = kind;
  CurrentEmulation().Reset();
  redraw_pending = true;
  platform::SetTerminalType(CurrentEmulation().TerminalType());
}

EmulationKind NextEmulation() {
  switch (current_kind) {
    case EmulationKind::kVt: return EmulationKind::kAnsi;
    case EmulationKind::kAnsi: return EmulationKind::kHex;
    case EmulationKind::kHex: return EmulationKind::kVt;
  }
  return EmulationKind::kVt;
}

void RedrawEmulation() { redraw_pending = true; }

void RedrawSelectedEmulation() {
  if (!redraw_pending) return;
  // Cleared before drawing, so a request raised during Redraw stays pending for the next call.
  redraw_pending = false;
  CurrentEmulation().Redraw();
}

std::optional<EmulationKind> EmulationByName(std::string_view name) {
  if (SameWord(name, "vt")) return EmulationKind::kVt;
  if (SameWord(name, "ansi")) return EmulationKind::kAnsi;
  if (SameWord(name, "hex")) return EmulationKind::kHex;
  return std::nullopt;
}

EmulationKind DefaultEmulationForLine(std::string_view line_name) {
  // The comma keeps longer names out: "modem,x" gives ANSI, "modem2" gives VT.
  if (line_name == "modem" || line_name.starts_with("modem,")) return EmulationKind::kAnsi;
  return EmulationKind::kVt;
}

void ConnectEmulations() {
  ScreenAnsiEmulation().ReplyHook = SendReply;
  ScreenVtEmulation().ReplyHook = SendReply;
}

}  // namespace talvern
