#pragma once
// The Send-Init exchange: what each side offers and what both then use.
#include <cstddef>
#include <cstdint>

#include "transfer/kermit/kermit_packet.h"

namespace talvern::kermit {

// The Send-Init data of `local` (the same fields for an S packet and the
// answer to one): MAXL to CAPAS, then WINDO, MAXLX1 and MAXLX2 when CAPAS
// offers anything, and with `streaming` the checkpoint fields (none) and a
// WHATAMI saying we stream. `chkt` is the block check offered or accepted.
// Returns the characters written (at most kMaxInitData).
inline constexpr std::size_t kMaxInitData = 18;
std::size_t BuildInitData(const KermitParams& local, uint8_t chkt, uint8_t* out, bool streaming = false);

// The remote's record as its characters arrived; fields it did not send
// hold the default record.
KermitParams RemoteRecord(const uint8_t* data, std::size_t n);

struct Agreement {
  Prefixing tx;            // how our data is encoded
  Prefixing rx;            // how the remote's data is decoded
  uint8_t chkt = '1';      // from the packet after the exchange on
  uint16_t max_len = 80;   // the longest packet we send: LEN, or the peer's extended length
  bool long_packets = false;
  uint8_t window = 1;      // packets in flight; 1 is stop-and-wait
  bool attributes = false;
  // D packets go back to back and are not answered.
  bool streaming = false;
};

// What the exchange settles. `answering` is the receiver's view of an S
// packet (a check type it does not know is answered with '1'); otherwise
// the sender's view of the reply (the reply's type only if it is the one
// offered). Long packets, windows and attributes need both sides' CAPAS;
// streaming needs `streaming` (our line is reliable) and the peer's WHATAMI.
Agreement Agree(const KermitParams& local, const uint8_t* remote, std::size_t n, bool answering,
                bool streaming = false);

// Room for the data field of one packet under `a` with check `chkt`; a
// long packet stays a few characters inside the peer's figure.
constexpr std::size_t DataRoom(const Agreement& a, uint8_t chkt) {
  return a.long_packets ? a.max_len - 8u - CheckLength(chkt) : a.max_len - 2u - CheckLength(chkt);
}

// The longest extended packet `local` offers to take.
constexpr uint16_t LongLength(const KermitParams& p) { return static_cast<uint16_t>(p.Maxlx1 * 95 + p.Maxlx2); }

}  // namespace talvern::kermit
