#pragma once
// A Hayes-compatible modem at the far end of a COM port, built on TCP: "AT"
// commands in command mode, "ATD HOST[:PORT]" or "ATD telnet:HOST[:PORT]"
// dials, "+++" with guard times returns to command mode, and with a listen
// address it rings for incoming connections. It runs on a line pump: in data
// mode the pump moves the bytes between the computer and the connection, in
// command mode it hands the computer's bytes to the modem; the HostLine
// calls never block.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/lines/host_line.h"
#include "platform/vmodem/modem_clock.h"

namespace talvern::platform {

struct VirtualModemOptions {
  bool listen = false;
  std::string listen_address = "127.0.0.1";
  uint16_t listen_port = 0;  // 0 with listen: any free port
  // Null: the host's monotonic clock.
  std::shared_ptr<ModemClock> clock;
};

// Options after "modem,": "listen=PORT" or "listen=ADDR:PORT". An empty text
// gives a modem that only dials. False, with the reason in `error`, for
// anything else.
bool ParseVirtualModemOptions(std::string_view text, VirtualModemOptions& options, std::string& error);

class VirtualModemLine : public HostLine {
 public:
  // The port it answers on, 0 when it does not listen.
  virtual uint16_t ListenPort() const = 0;
  // A call is up (dialled or answered), in data or command mode.
  virtual bool Connected() const = 0;
};

// Starts a modem; nullptr with the reason in `error` when the listening
// socket or the line's pump cannot be set up.
std::unique_ptr<VirtualModemLine> OpenVirtualModem(const VirtualModemOptions& options, std::string& error);

// The line "modem[,OPTIONS]": `options` is the text after "modem" and its
// comma (may be empty).
std::unique_ptr<HostLine> MakeVirtualModemLine(std::string_view options, std::string& error);
// Lets OpenHostLine open "modem[,OPTIONS]".
void InstallVirtualModemLine();

}  // namespace talvern::platform
