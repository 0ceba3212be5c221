/*
 * Turns typed hex into bytes and writes them to the terminal's port. HexSendCommand sends nothing
 * until ParseHexBytes has accepted the whole text and the output buffer has room for the result.
 */
#include "app/hex_send_command.h"

#include "app/message_row.h"
#include "app/terminal_app.h"

namespace talvern {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsGap(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

// `bytes` is used only on true: "1b zz" fails with the first byte already in it. Text of gaps
// alone fails too.
bool ParseHexBytes(std::string_view text, std::string& bytes, std::string& error) {
  bytes.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsGap(text[i])) {
      ++i;
      continue;
    }
    // The prefix is allowed before each pair: "0x1b" skips to index 2, then 1 * 16 + 11 gives 27.
    // A lone digit, as at the end of "1b5", has no partner and is refused.
    if (text.substr(i).starts_with("0x") || text.substr(i).starts_with("0X")) i += 2;
    const int high = i < text.size() ? HexValue(text[i]) : -1;
    const int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (high < 0 || low < 0) {
      error = "Not a pair of hex digits at \"" + std::string(text.substr(std::min(i, text.size()), 4)) + "\"";
      return false;
    }
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (bytes.empty()) {
    error = "No bytes to send";
    return false;
  }
  return true;
}

void HexSendCommand() {
  TerminalApp& app = App();
  if (!InputLine("Hex bytes to send: ", 255, app.HexBytes)) return;
  std::string bytes;
  std::string error;
  if (!ParseHexBytes(app.HexBytes.view(), bytes, error)) {
    ShowError(error);
    ClearMessage();
    return;
  }
  CommPort& port = app.TerminalUart.Port();
  // All of it or, like a key that finds the buffer full, none.
  if (port.OutputRoom() < bytes.size()) {
    ShowError("The output buffer is full: nothing sent");
    ClearMessage();
    return;
  }
  for (char c : bytes) port.WriteChar(static_cast<uint8_t>(c));
  HoldMessage(std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte sent" : " bytes sent"), 2000);
}

}  // namespace talvern
