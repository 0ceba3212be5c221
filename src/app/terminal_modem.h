#pragma once
// The application's modem: a Hayes modem on TerminalUart that remembers the
// dial mode chosen in the options dialog (0 Default, 1 Tone, 2 Pulse).
#include <cstddef>
#include <cstdint>

#include "modem/hayes_dialer.h"

namespace talvern {

inline constexpr uint8_t kDialDefault = 0;
inline constexpr uint8_t kDialTone = 1;
inline constexpr uint8_t kDialPulse = 2;

// What F3 takes and the virtual modem dials: a host name with its port and
// a scheme ("telnet:bbs.example.org:2323").
inline constexpr std::size_t kDialStringLength = 80;

class TerminalModem : public HayesDialer {
 public:
  explicit TerminalModem(CommPort* port) : HayesDialer(port) {}

  // Tone and Pulse send their command to the modem at once; Default sends
  // nothing.
  void SetDialMode(uint8_t mode);
  uint8_t DialMode() const { return dial_mode_; }

 private:
  uint8_t dial_mode_ = kDialDefault;
};

}  // namespace talvern
