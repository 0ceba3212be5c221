/*
 * Turns the local settings into Send-Init characters, and a peer's characters into the settings
 * both sides then use. Fields are found by position alone, so the writer fills in the ones before
 * any it needs, and the reader takes a field past the end as not offered. No state is kept between
 * calls.
 */
#include "transfer/kermit/kermit_negotiation.h"

#include <algorithm>
#include <cstring>

namespace talvern::kermit {
namespace {

constexpr bool KnownCheck(uint8_t chkt) { return chkt == '1' || chkt == '2' || chkt == '3'; }

// The shortest packet that still carries a data unit.
constexpr uint8_t kMinLen = 2 + 3 + kMaxUnit;
// What a peer offering long packets without MAXLX1/MAXLX2 takes.
constexpr uint16_t kDefaultLongLen = 500;
// CHKPNT and CHKINT, which sit before WHATAMI: no checkpoints.
constexpr uint8_t kNoCheckpoints = '0';
constexpr uint8_t kCheckpointInterval = 63;

}  // namespace

std::size_t BuildInitData(const KermitParams& local, uint8_t chkt, uint8_t* out, bool streaming) {
  std::size_t n = 0;
  out[n++] = ToChar(local.Maxl);
  out[n++] = ToChar(local.Time);
  out[n++] = ToChar(local.Npad);
  out[n++] = Ctl(local.Padc);
  out[n++] = ToChar(local.Eol);
  out[n++] = local.Qctl;
  out[n++] = local.Qbin;
  out[n++] = chkt;
  out[n++] = local.Rept;
  const uint8_t capas = local.Capas & (kCapaLongPackets | kCapaWindows | kCapaAttributes);
  out[n++] = ToChar(capas);
  out[n++] = ToChar(capas & kCapaWindows ? std::min(local.Windo, kMaxWindow) : 0);
  // WHATAMI is found by its position, so streaming needs the two length fields written even when
  // CAPAS is empty. With everything present the count is 10 + 1 + 2 + 4 + 1 = 18.
  if (capas != 0 || streaming) {
    out[n++] = ToChar(capas & kCapaLongPackets ? local.Maxlx1 : 0);
    out[n++] = ToChar(capas & kCapaLongPackets ? local.Maxlx2 : 0);
  }
  if (streaming) {
    out[n++] = kNoCheckpoints;
    for (int i = 0; i < 3; ++i) out[n++] = ToChar(kCheckpointInterval);
    out[n++] = ToChar(kWhatAmIValid | kWhatAmIBinary | kWhatAmIStreaming);
  }
  return n;
}

KermitParams RemoteRecord(const uint8_t* data, std::size_t n) {
  KermitParams r = DefaultKermitParams;
  // The copy stops at the record's size, so a peer that sends more fields cannot write past it.
  std::memcpy(&r, data, std::min(n, sizeof r));
  return r;
}

Agreement Agree(const KermitParams& local, const uint8_t* remote, std::size_t n, bool answering,
                bool streaming) {
  Agreement a;
  const uint8_t remote_maxl = n >= 1 ? UnChar(remote[0]) : 80;
  a.max_len = std::min<uint8_t>({local.Maxl, remote_maxl, kMaxLen});
  // DataRoom subtracts the overhead in unsigned arithmetic, so a tiny MAXL from the peer would
  // wrap to a huge room without this floor.
  a.max_len = std::max<uint16_t>(a.max_len, kMinLen);

  a.tx.qctl = local.Qctl;
  a.rx.qctl = n >= 6 && IsPrefixChar(remote[5]) ? remote[5] : '#';

  // One side names the prefix, the other accepts it with 'Y' or the same.
  const uint8_t ours = local.Qbin, theirs = n >= 7 ? remote[6] : 'N';
  uint8_t qbin = 0;
  // With '&' from us and 'Y' from the peer the prefix is '&'; with 'N' from the peer it stays 0
  // and no 8th-bit prefix is used.
  if (IsPrefixChar(ours) && (theirs == 'Y' || theirs == ours)) {
    qbin = ours;
  } else if (IsPrefixChar(theirs) && ours == 'Y') {
    qbin = theirs;
  }
  a.tx.qbin = a.rx.qbin = qbin;

  // Unlike the 8th-bit prefix, this one has no accepting answer: both sides must name the same
  // character.
  const uint8_t rept = n >= 9 && remote[8] == local.Rept && IsPrefixChar(local.Rept) ? local.Rept : 0;
  a.tx.rept = a.rx.rept = rept;

  const uint8_t chkt = n >= 8 ? remote[7] : '1';
  if (answering) {
    a.chkt = KnownCheck(chkt) ? chkt : '1';
  } else {
    a.chkt = chkt == local.Chkt && KnownCheck(chkt) ? chkt : '1';
  }

  // CAPAS runs on while a byte has its low bit; WINDO, MAXLX1 and MAXLX2
  // follow the last one.
  if (n < 10) return a;
  std::size_t at = 9;
  // Capabilities come from the first CAPAS byte only; continuation bytes are just stepped over to
  // find WINDO.
  const uint8_t capas = UnChar(remote[at]);
  while (at < n && (UnChar(remote[at]) & kCapaMore)) ++at;
  ++at;
  const uint8_t shared = capas & local.Capas;
  if ((shared & kCapaWindows) && at < n) {
    a.window = std::clamp<uint8_t>(std::min(UnChar(remote[at]), local.Windo), 1, kMaxWindow);
  }
  ++at;
  if (shared & kCapaLongPackets) {
    uint16_t offered = 0;
    // Base 95, high digit first: values 2 and 10 give 200. Both characters must have arrived,
    // otherwise the default length applies.
    if (at + 1 < n) offered = static_cast<uint16_t>(UnChar(remote[at]) * 95 + UnChar(remote[at + 1]));
    if (offered == 0) offered = kDefaultLongLen;
    offered = std::min({offered, LongLength(local), kMaxLongLen});
    // A figure that fits a normal packet leaves the MAXL result in force.
    if (offered > kMaxLen) {
      a.long_packets = true;
      a.max_len = offered;
    }
  }
  a.attributes = (shared & kCapaAttributes) != 0;
  // MAXLX1, MAXLX2, CHKPNT, three of CHKINT, then WHATAMI.
  at += 6;
  if (streaming && at < n) {
    const uint8_t whatami = UnChar(remote[at]);
    a.streaming = (whatami & kWhatAmIValid) != 0 && (whatami & kWhatAmIStreaming) != 0;
  }
  return a;
}

}  // namespace talvern::kermit
