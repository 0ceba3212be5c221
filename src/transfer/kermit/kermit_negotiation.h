#pragma once
// The Send-Init exchange: what each side offers and what both then use.
#include <cstddef>
#include <cstdint>

#include "transfer/kermit/kermit_packet.h"

namespace talvern::kermit {

// The Send-Init data of `local`: 11 characters for an S packet, 12 (with
// MAXLX1) for the answer to one. `chkt` is the block check offered or
// accepted. Returns the characters written.
std::size_t BuildInitData(const KermitParams& local, uint8_t chkt, bool reply, uint8_t* out);

// The remote's record as its characters arrived; fields it did not send
// hold the default record.
KermitParams RemoteRecord(const uint8_t* data, std::size_t n);

struct Agreement {
  Prefixing tx;         // how our data is encoded
  Prefixing rx;         // how the remote's data is decoded
  uint8_t chkt = '1';   // from the packet after the exchange on
  uint8_t max_len = 80; // LEN of the packets we send
};

// What the exchange settles. `answering` is the receiver's view of an S
// packet (a check type it does not know is answered with '1'); otherwise
// the sender's view of the reply (the reply's type only if it is the one
// offered).
Agreement Agree(const KermitParams& local, const uint8_t* remote, std::size_t n, bool answering);

}  // namespace talvern::kermit
