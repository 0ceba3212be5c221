#pragma once
// What comes back after we cancel: the far sender's data still in flight,
// then, from a sender that heard us, its own cancel (lrzsz's sz, sb and sx
// send ten CANs, then backspaces to erase them). Five CANs in a row occur in
// no block and no ZMODEM stream, so that run marks the stream's end; what
// follows is the far end's text.
#include <cstdint>

namespace talvern {

class PeerCancelWatch {
 public:
  // Takes the next byte; true once the bytes so far end with the peer's
  // whole cancel (its CANs and the backspaces after them) and `next` is the
  // first byte after it, which is not part of it.
  bool Feed(uint8_t next);
  // The peer's cancel has begun (its fifth CAN was fed).
  bool Seen() const { return cans_ >= kPeerCancelCans; }

  static constexpr int kPeerCancelCans = 5;

 private:
  int cans_ = 0;
  // Past the CANs: a CAN now starts whatever follows the cancel.
  bool erasing_ = false;
};

}  // namespace talvern
