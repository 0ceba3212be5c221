#pragma once
// What comes back after we cancel: the far sender's data still in flight,
// then, from a sender that heard us, its own cancel (five CANs or more, then
// backspaces to erase them). Two ZDLEs in a row never occur inside a stream,
// so that run marks the stream's end; what follows is the far end's text.
#include <cstddef>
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

// lrzsz writes its cancel straight to the line while the end of its last
// subpacket still sits in its output buffer, which goes out as it exits:
// bytes up to and including a subpacket end (ZDLE, the end letter, the
// escaped check of `check_bytes` bytes, and ZCRCW's XON). The length of
// that rest at the front of `bytes`, or 0 when no subpacket end is there.
std::size_t SenderRestLength(const uint8_t* bytes, std::size_t n, std::size_t check_bytes);

}  // namespace talvern
