#include "app/terminal_emulation.h"

#include "app/terminal_app.h"
#include "emulation/ansi_emulation.h"

namespace talvern {
namespace {

// An answer goes out whole or, when the output buffer has no room for it,
// not at all: half an answer would read as garbage.
void SendReply(std::string_view bytes) {
  TerminalApp* app = CurrentAppOrNull();
  if (app == nullptr) return;
  CommPort* port = app->TerminalUart.PortOrNull();
  if (port == nullptr || port->OutputRoom() < bytes.size()) return;
  for (char c : bytes) port->WriteChar(static_cast<uint8_t>(c));
}

}  // namespace

Emulation& CurrentEmulation() { return ScreenAnsiEmulation(); }

void ConnectEmulations() { ScreenAnsiEmulation().ReplyHook = SendReply; }

}  // namespace talvern
