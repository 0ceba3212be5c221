/*
 * Turns headers and data subpackets into escaped, checked bytes for the engine's port, and turns
 * the port's input back into them. Output is built in a buffer and handed to Put, which waits for
 * room; input comes from a look-ahead first and from the port once that is empty. Results travel
 * in LastStatus: 0 for success, a kGotCrc code for the end of a good subpacket, otherwise an
 * error. Reading a header sets UseCrc32, and the subpackets after it are checked by that kind, so
 * AwaitHeader has to come before ReceiveBlock. LastSent carries the last byte out from one call to
 * the next, because escaping depends on it.
 */
#include "transfer/zmodem/zmodem_link.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "transfer/peer_cancel_watch.h"
#include "transfer/zmodem/zmodem_engine.h"
#include "transfer/zmodem/zmodem_sender_rest.h"

namespace talvern {

using namespace zmodem;

namespace {

// What the CRC-32 register holds once a message and its own inverted CRC, low byte first, have
// both run through it. One compare then checks the whole, without picking the CRC bytes out.
constexpr uint32_t kCrc32Residue = 0xDEBB20E3u;
// The 1401st byte passed over ends the hunt with kGarbage; CANs and pads are not counted.
constexpr int kGarbageLimit = 1400;
// Ticks, about a quarter of a second, allowed for each optional byte after a hex header.
constexpr uint16_t kTrailerWait = 5;
// Room asked for at a time: a full block would stall a small output buffer.
constexpr uint16_t kRoomStep = 512;
// A sender that has heard the cancel falls silent; data of its still in
// flight comes without gaps this long.
constexpr uint16_t kCancelQuietTicks = 3;
// A line with no rate of its own (a TCP connection) may hold megabytes of
// the sender's stream in its buffers when we cancel: about 5 s to drain.
constexpr int32_t kBacklogTicks = 91;

}  // namespace

ZmodemLink::ZmodemLink(ZmodemEngine& engine) : engine_(engine) {
  DataBuffer.reset(new (std::nothrow) uint8_t[kDataSize]);
  EscapeBuffer.reset(new (std::nothrow) uint8_t[kEscapeSize]);
  // Both buffers or neither: a failed allocation does not throw, it leaves both null for
  // Allocated() to show.
  if (!DataBuffer || !EscapeBuffer) {
    DataBuffer.reset();
    EscapeBuffer.reset();
    return;
  }
  std::memset(DataBuffer.get(), 0, kDataSize);
}

// --- Block checks ------------------------------------------------------------

void ZmodemLink::UpdateBlockCheck(uint8_t c) {
  uint32_t& value = engine_.CheckValue;
  // The 16-bit check uses the low half of the same 32-bit field.
  value = UseCrc32 ? UpdateCrc32(c, value) : UpdateCrc16(c, static_cast<uint16_t>(value));
}

// --- Output ------------------------------------------------------------------

void ZmodemLink::Put(const uint8_t* bytes, std::size_t n) {
  // LastStatus is 0 at the end only when all n bytes went out. After a time-out, a user abort or a
  // port error the rest stays unsent.
  LastStatus = 0;
  while (n > 0) {
    uint16_t room = engine_.Port->OutputRoom();
    if (room == 0) {
      // With no room left, the bytes queued are the buffer's whole capacity, and a wait for more
      // than that could not succeed. With 2000 bytes to go and a 256-byte buffer, want is 256, not
      // 512.
      const uint16_t capacity = static_cast<uint16_t>(engine_.Port->OutputCount());
      const uint16_t want = static_cast<uint16_t>(std::min<std::size_t>({n, kRoomStep, std::max<uint16_t>(capacity, 1)}));
      LastStatus = 0;
      if (!engine_.WaitForRoom(want, engine_.OutputWait)) {
        if (IsUserAbort(LastStatus)) {
          engine_.AbortTransfer();
        } else {
          engine_.ReportError(Reported(ecode::kBufferFull));
        }
        return;
      }
      room = engine_.Port->OutputRoom();
    }
    const uint16_t chunk = static_cast<uint16_t>(std::min<std::size_t>(n, room));
    uint16_t written = 0;
    engine_.Port->WriteBlockDirect(bytes, chunk, written);
    if (LastStatus != 0) return;
    // Advance by what the port took, which may be less than the chunk.
    bytes += written;
    n -= written;
  }
}

// Callers fill TxHeader first. UseCrc32 is left alone, so a ZACK sent between two subpackets does
// not change how the next one is checked.
void ZmodemLink::EmitHexHeader(uint8_t type) {
  uint8_t out[24];
  Put(out, BuildHexHeader(type, TxHeader, out));
  // A CR is escaped only after an "@", and a hex header does not end in one.
  LastSent = kXon;
  LastFrameType = type;
}

void ZmodemLink::EmitBinaryHeader(uint8_t type) {
  UseCrc32 = Crc32Agreed;
  // Three lead-in bytes, then type, 4 data bytes and up to 4 CRC bytes: 9 bytes that may each
  // double when escaped.
  uint8_t out[3 + 2 * 9];
  Put(out, BuildBinaryHeader(type, TxHeader, UseCrc32, Escapes, LastSent, out));
  LastFrameType = type;
}

// Lays out the escaped data, ZDLE, the end letter and the escaped CRC in EscapeBuffer, then sends
// it all with one Put. `count` must not exceed kDataSize: 1024 bytes can grow to 2048, and the 32
// spare bytes take the end's 2, up to 8 of CRC and an XON.
void ZmodemLink::SendBlock(const uint8_t* block, uint16_t count, char kind) {
  UseCrc32 = Crc32Agreed;
  uint8_t* out = EscapeBuffer.get();
  std::size_t n = Escapes.Encode(block, count, out, LastSent);
  const uint8_t end = static_cast<uint8_t>(kind);
  uint8_t raw[4];
  std::size_t check_len = 0;
  if (UseCrc32) {
    // The check covers the data before escaping and the end letter, but not the ZDLE between them.
    // CRC-32 goes out inverted and low byte first.
    const uint32_t crc = ~UpdateCrc32(end, UpdateCrc32(block, count, 0xFFFFFFFFu));
    for (int i = 0; i < 4; ++i) raw[check_len++] = static_cast<uint8_t>(crc >> (8 * i));
  } else {
    // The two zero bytes push the last data through the 16-bit register, so that a reader who runs
    // data, end letter and CRC through UpdateCrc16 ends at 0. This one goes out high byte first.
    const uint16_t crc = UpdateCrc16(0, UpdateCrc16(0, UpdateCrc16(end, Crc16Of(block, count))));
    raw[check_len++] = static_cast<uint8_t>(crc >> 8);
    raw[check_len++] = static_cast<uint8_t>(crc);
  }
  out[n++] = kZdle;
  out[n++] = end;
  LastSent = end;
  n += Escapes.Encode(raw, check_len, out + n, LastSent);
  // After ZCRCW the sender stops for an answer; the XON frees a line that a stray XOFF may be
  // holding.
  if (end == ZCRCW) out[n++] = kXon;
  Put(out, n);
}

// Clears queued output first so that the cancel does not wait behind it. Eight CANs are more than
// the four or five in a row at which this link's own readers give up. LastStatus always ends as
// kCancelRequested, so a caller with another code to report must save it before and put it back
// after.
void ZmodemLink::SendCancel() {
  engine_.Port->ClearOutput();
  static constexpr uint8_t kCancel[] = {kCan, kCan, kCan, kCan, kCan, kCan, kCan, kCan, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  LastStatus = 0;
  uint16_t written = 0;
  // Written straight to the port, because Put's wait for room can itself end in an abort.
  engine_.Port->WriteBlockDirect(kCancel, sizeof kCancel, written);
  TickTimer timer;
  StartTimer(timer, engine_.OutputWait);
  LastStatus = 0;
  while (LastStatus == 0 && engine_.Port->OutputCount() != 0 && !engine_.Port->WaitEnded(timer)) {
  }
  // The sender's data in flight is dropped until its own cancel or a quiet
  // line ends it, never longer than a block takes to arrive or a socket's
  // backlog to drain: what the far end says once it has stopped is for the
  // screen.
  int32_t purge = engine_.CharsPerSec ? (engine_.BlockLen / engine_.CharsPerSec) * 18 : 0;
  look_len_ = 0;
  // With blocks of 1024 at 128 characters a second, a block takes 8 s, so the limit is 144 ticks;
  // at 1024 a second it would be 18, and kBacklogTicks takes over.
  PurgeUntilPeerCancel(std::max(purge, kBacklogTicks));
  LastStatus = ecode::kCancelRequested;
}

void ZmodemLink::PurgeUntilPeerCancel(int32_t most_ticks) {
  CommPort& port = *engine_.Port;
  TickTimer timer;
  StartTimer(timer, most_ticks);
  TickTimer quiet;
  StartTimer(quiet, kCancelQuietTicks);
  // Kept across passes, so a cancel split between two arrivals is still seen whole.
  PeerCancelWatch watch;
  while (!TimerDone(timer) && !TimerDone(quiet)) {
    const uint16_t waiting = std::min<uint16_t>(port.InputCount(), sizeof look_ahead_);
    if (waiting == 0) {
      platform::ReleaseTimeSlice();
      continue;
    }
    uint16_t stream = 0;
    bool ended = false;
    while (stream < waiting && !ended) {
      uint8_t c = 0;
      // Peek positions count from 1, so stream + 1 is the first byte not yet fed. Bytes are only
      // peeked at because the one that ends the watch is not counted in `stream` and must stay in
      // the port for DropSenderRest.
      port.PeekAhead(c, static_cast<uint16_t>(stream + 1));
      ended = watch.Feed(c);
      if (!ended) ++stream;
    }
    Discard(stream);
    if (ended) return DropSenderRest();
    // Only the gap is timed anew; the overall limit keeps running.
    StartTimer(quiet, kCancelQuietTicks);
  }
}

// What follows the peer's cancel within a moment may begin with the rest of
// its last subpacket; the far end's text after it stays in the port.
void ZmodemLink::DropSenderRest() {
  CommPort& port = *engine_.Port;
  TickTimer settle;
  StartTimer(settle, kCancelQuietTicks);
  while (!TimerDone(settle) && port.InputCount() < sizeof look_ahead_) platform::ReleaseTimeSlice();
  const uint16_t n = std::min<uint16_t>(port.InputCount(), sizeof look_ahead_);
  // The look-ahead is scratch space here. Discard empties it afterwards, so these copies are not
  // read again as input.
  for (uint16_t i = 0; i < n; ++i) port.PeekAhead(look_ahead_[i], static_cast<uint16_t>(i + 1));
  Discard(static_cast<uint16_t>(SenderRestLength(look_ahead_, n, UseCrc32 ? 4 : 2)));
}

// Reads into the look-ahead and leaves it empty, so unread bytes there are lost too. LastStatus
// comes out as it went in.
void ZmodemLink::Discard(uint16_t n) {
  const ErrorCode saved = LastStatus;
  while (n > 0) {
    uint16_t received = 0;
    engine_.Port->ReadBlockDirect(look_ahead_, std::min<uint16_t>(n, sizeof look_ahead_), received, CharSet{});
    // A read that yields nothing would otherwise loop for ever.
    if (received == 0) break;
    n = static_cast<uint16_t>(n - received);
  }
  look_len_ = 0;
  LastStatus = saved;
}

void ZmodemLink::AbortTransfer() {
  // The calls below change LastStatus. An error that led to the abort is put back at the end; 0 or
  // a user abort gives way to the status they leave.
  const ErrorCode saved = LastStatus;
  SendCancel();
  engine_.ReportError(ecode::kCancelRequested);
  engine_.ReportProgress(false, false);
  // An abort never ends as success.
  if (saved != 0 && !IsUserAbort(saved)) LastStatus = saved;
}

// --- Input -------------------------------------------------------------------

bool ZmodemLink::FillLookAhead() {
  const uint16_t waiting = engine_.Port->InputCount();
  if (waiting == 0) return false;
  uint16_t received = 0;
  const ErrorCode saved = LastStatus;
  engine_.Port->ReadBlockDirect(look_ahead_, std::min<uint16_t>(waiting, sizeof look_ahead_), received, CharSet{});
  // Starts the buffer over, so this may run only when look_len_ is 0, as ReceiveBlock makes sure.
  look_head_ = 0;
  look_len_ = received;
  LastStatus = saved;
  return received > 0;
}

// A byte taken from the look-ahead left a free place before look_head_. One read from the port
// came while the look-ahead was empty, so there is room at the front. Pushing back without a
// GetByte just before breaks this.
void ZmodemLink::PushBack(uint8_t c) {
  if (look_head_ > 0) {
    look_ahead_[--look_head_] = c;
  } else {
    std::memmove(look_ahead_ + 1, look_ahead_, look_len_);
    look_ahead_[0] = c;
  }
  ++look_len_;
}

bool ZmodemLink::GetByte(uint8_t& c, uint16_t ticks) {
  // Older bytes come first; the port is read only when none are left, and `ticks` bounds only that
  // read.
  if (look_len_ > 0) {
    c = look_ahead_[look_head_++];
    --look_len_;
    LastStatus = 0;
    return true;
  }
  engine_.Port->ReadCharWait(c, ticks);
  return LastStatus == 0;
}

uint16_t ZmodemLink::InputWaiting() { return static_cast<uint16_t>(look_len_ + engine_.Port->InputCount()); }

void ZmodemLink::GiveBackInput() {
  if (look_len_ > 0) engine_.Port->ReturnInput(look_ahead_ + look_head_, look_len_);
  look_len_ = 0;
}

bool ZmodemLink::DropIfNext(const uint8_t* bytes, std::size_t n) {
  if (InputWaiting() < n) return false;
  const ErrorCode saved = LastStatus;
  bool same = true;
  for (std::size_t i = 0; i < n && same; ++i) {
    uint8_t c = 0;
    if (i < look_len_) {
      c = look_ahead_[look_head_ + i];
    } else {
      // Port positions count from 1: with 2 bytes in the look-ahead, i = 3 is the port's second
      // byte.
      engine_.Port->PeekAhead(c, static_cast<uint16_t>(i - look_len_ + 1));
      same = LastStatus == 0;
    }
    same = same && c == bytes[i];
  }
  // Nothing is taken unless all n bytes matched.
  for (std::size_t i = 0; i < n && same; ++i) {
    uint8_t c = 0;
    GetByte(c, 1);
  }
  LastStatus = saved;
  return same;
}

void ZmodemLink::DropInput() {
  look_len_ = 0;
  engine_.Port->ClearInput();
}

void ZmodemLink::HuntPad(uint16_t wait) {
  int cancels = 0;
  for (;;) {
    uint8_t c = 0;
    if (!GetByte(c, wait)) return;
    if (c == kCan) {
      // Five CANs in a row are the far end's cancel.
      if (++cancels >= 5) {
        engine_.Port->ClearOutput();
        engine_.ReportError(ecode::kCancelRequested);
        return;
      }
      continue;
    }
    cancels = 0;  // CAN then something else is line noise
    if (c == kZpad || c == kZpad8) {
      LastStatus = 0;
      return;
    }
    // Only AwaitHeader sets the count to 0, so bytes passed over in several hunts for one header
    // add up.
    if (++noise_count_ > kGarbageLimit) {
      engine_.ReportError(status::kGarbage);
      return;
    }
  }
}

// For the bytes between the pad and the format letter: flow control is dropped in either parity
// and bit 7 is removed, so a line that adds parity still yields a readable ZDLE and letter.
bool ZmodemLink::ReadStripped(uint8_t& c) {
  do {
    if (!GetByte(c, CharWait)) return false;
  } while (c == kXon || c == kXoff || c == (kXon | 0x80) || c == (kXoff | 0x80));
  c &= 0x7F;
  return true;
}

// Gives one unescaped byte, or false with LastStatus set. When a subpacket ends, `c` still holds
// the end letter, which the caller must add to its check.
bool ZmodemLink::ReadEscaped(uint8_t& c) {
  if (!GetByte(c, CharWait)) return false;
  if (c != kZdle) return true;
  int cans = 1;
  for (;;) {
    if (!GetByte(c, CharWait)) return false;
    if (c != kCan) break;
    // ZDLE and CAN are the same byte, so the ZDLE already counts as the first. Two or three in a
    // row are read as one ZDLE; the fourth is a cancel.
    if (++cans >= 4) {
      GetByte(c, CharWait);
      engine_.Port->ClearOutput();
      engine_.ReportError(ecode::kCancelRequested);
      return false;
    }
  }
  switch (c) {
    case ZCRCE: LastStatus = status::kGotCrcE; return false;
    case ZCRCG: LastStatus = status::kGotCrcG; return false;
    case ZCRCQ: LastStatus = status::kGotCrcQ; return false;
    case ZCRCW: LastStatus = status::kGotCrcW; return false;
    case ZRUB0: c = 0x7F; return true;
    case ZRUB1: c = 0xFF; return true;
    // ZDLE 'X' is 0x58 ^ 0x40 = 0x18, a ZDLE that was data.
    default: c = static_cast<uint8_t>(c ^ 0x40); return true;
  }
}

void ZmodemLink::ReadHexHeader(uint8_t& type, uint8_t data[4]) {
  // Hex headers carry CRC-16, and so do the subpackets that follow them.
  UseCrc32 = false;
  uint16_t crc = 0;
  uint8_t v[7];
  for (uint8_t& b : v) {
    uint8_t hi = 0, lo = 0;
    if (!GetByte(hi, CharWait) || !GetByte(lo, CharWait)) return;
    // A character that is no hex digit counts as 0 and is left for the CRC to catch.
    b = static_cast<uint8_t>(HexValue(hi) << 4 | HexValue(lo));
    crc = UpdateCrc16(b, crc);
  }
  // The seven bytes are type, 4 of data and the CRC itself; running the CRC through as well leaves
  // 0 when all is intact.
  if (crc != 0) {
    engine_.ReportError(Reported(ecode::kBadCheck));
    ++engine_.TotalErrors;
    return;
  }
  type = v[0];
  std::memcpy(data, v + 1, 4);
  // The trailer is optional; ZACK and ZFIN have no XON.
  uint8_t c = 0;
  // Looks at the pos-th byte ahead, from 1, across the look-ahead and then the port. Nothing is
  // taken until it is known to belong to the trailer.
  auto peek = [&](uint16_t pos) {
    if (pos <= look_len_) {
      c = look_ahead_[look_head_ + pos - 1];
      return true;
    }
    engine_.Port->PeekAheadWait(c, static_cast<uint16_t>(pos - look_len_), kTrailerWait);
    return LastStatus == 0;
  };
  auto drop = [&]() {
    uint8_t x;
    GetByte(x, 1);
  };
  if (peek(1) && (c & 0x7F) == kCr) {
    drop();
    if (peek(1) && (c & 0x7F) == kLf) drop();
  }
  if (type != ZACK && type != ZFIN && peek(1) && c == kXon) drop();
  // A peek that timed out left its code here, but the header itself was good.
  LastStatus = 0;
}

void ZmodemLink::ReadBinaryHeader(bool crc32, uint8_t& type, uint8_t data[4]) {
  UseCrc32 = crc32;
  engine_.CheckValue = crc32 ? 0xFFFFFFFFu : 0;
  uint8_t v[9];
  const int n = crc32 ? 9 : 7;
  for (int i = 0; i < n; ++i) {
    if (!ReadEscaped(v[i])) {
      // An end letter inside a header is damage, not a subpacket.
      if (LastStatus >= status::kGotCrcE && LastStatus <= status::kGotCrcG) {
        engine_.ReportError(Reported(ecode::kBadCheck));
      }
      return;
    }
    UpdateBlockCheck(v[i]);
  }
  if (!(crc32 ? engine_.CheckValue == kCrc32Residue : (engine_.CheckValue & 0xFFFF) == 0)) {
    engine_.ReportError(Reported(ecode::kBadCheck));
    ++engine_.TotalErrors;
    return;
  }
  LastStatus = 0;
  type = v[0];
  std::memcpy(data, v + 1, 4);
}

void ZmodemLink::AwaitHeader(uint16_t pad_wait) {
  if (engine_.UserAbortRequested()) return;
  const uint16_t wait = pad_wait != 0 ? pad_wait : CharWait;
  noise_count_ = 0;
  for (;;) {
    HuntPad(wait);
    if (LastStatus != 0) {
      if (IsUserAbort(LastStatus)) engine_.AbortTransfer();
      return;
    }
    uint8_t c = 0;
    do {
      if (!ReadStripped(c)) {
        if (IsUserAbort(LastStatus)) engine_.AbortTransfer();
        return;
      }
    } while (c == kZpad);
    // The '*' was noise or text: hunt again, with the noise count kept.
    if (c != kZdle) continue;
    if (!ReadStripped(c)) {
      if (IsUserAbort(LastStatus)) engine_.AbortTransfer();
      return;
    }
    uint8_t type = 0, data[4] = {};
    if (c == kBinary32 || c == kBinary16) {
      ReadBinaryHeader(c == kBinary32, type, data);
    } else if (c == kHex) {
      ReadHexHeader(type, data);
    } else {
      continue;
    }
    if (LastStatus != 0) {
      if (IsUserAbort(LastStatus)) engine_.AbortTransfer();
      return;
    }
    // Stored only now: a damaged header never leaves a stale one to act on.
    RxFrameType = type;
    std::memcpy(RxHeader, data, 4);
    RxPosition = Position(data);
    LastFrameType = type;
    return;
  }
}

// A good subpacket ends with a kGotCrc code in LastStatus, not with 0. After any other ending
// `block` may hold part of the data and must not be used.
void ZmodemLink::ReceiveBlock(uint8_t* block, uint16_t max) {
  SubpacketLength = 0;
  if (engine_.UserAbortRequested()) return;
  const bool crc32 = UseCrc32;
  uint32_t crc = crc32 ? 0xFFFFFFFFu : 0;
  auto feed = [&](uint8_t b) {
    crc = crc32 ? UpdateCrc32(b, crc) : UpdateCrc16(b, static_cast<uint16_t>(crc));
  };
  auto overlong = [&]() {
    engine_.ReportError(Reported(ecode::kLongPacket));
    ++engine_.TotalErrors;
  };
  for (;;) {
    // Plain bytes straight from the look-ahead, a run up to the next ZDLE
    // at a time; ZDLE sequences one by one.
    if (look_len_ == 0) FillLookAhead();
    if (look_len_ > 0) {
      const uint8_t* run = look_ahead_ + look_head_;
      const void* zdle = std::memchr(run, kZdle, look_len_);
      const uint16_t n = zdle ? static_cast<uint16_t>(static_cast<const uint8_t*>(zdle) - run) : look_len_;
      const uint16_t room = static_cast<uint16_t>(max - SubpacketLength);
      // With max 1024 and 1000 bytes stored, a run of 50 has room for 24; the other 26 stay in the
      // look-ahead for the next header hunt to pass over.
      if (n > room) {
        // As byte by byte: the subpacket fills, then the next byte is one too many.
        std::memcpy(block + SubpacketLength, run, room);
        SubpacketLength = max;
        look_head_ = static_cast<uint16_t>(look_head_ + room);
        look_len_ = static_cast<uint16_t>(look_len_ - room);
        return overlong();
      }
      std::memcpy(block + SubpacketLength, run, n);
      if (crc32) {
        crc = UpdateCrc32(run, n, crc);
      } else {
        for (uint16_t i = 0; i < n; ++i) feed(run[i]);
      }
      SubpacketLength = static_cast<uint16_t>(SubpacketLength + n);
      look_head_ = static_cast<uint16_t>(look_head_ + n);
      look_len_ = static_cast<uint16_t>(look_len_ - n);
      // The run used up the look-ahead, so refill first. ReadEscaped waits only when the port is
      // empty too.
      if (look_len_ == 0) continue;
    }
    uint8_t c = 0;
    if (ReadEscaped(c)) {
      if (SubpacketLength >= max) return overlong();
      block[SubpacketLength++] = c;
      feed(c);
      continue;
    }
    const ErrorCode end = LastStatus;
    // The four end codes are consecutive, 9925 to 9928, so a range test finds them.
    if (end >= status::kGotCrcE && end <= status::kGotCrcG) {
      feed(c);
      for (int i = 0; i < (crc32 ? 4 : 2); ++i) {
        uint8_t k = 0;
        // CRC bytes are escaped like data; an end letter among them means damage.
        if (!ReadEscaped(k)) {
          if (LastStatus >= status::kGotCrcE && LastStatus <= status::kGotCrcG) {
            engine_.ReportError(Reported(ecode::kBadCheck));
            ++engine_.TotalErrors;
          } else if (IsUserAbort(LastStatus)) {
            engine_.AbortTransfer();
          } else if (BaseCode(LastStatus) != ecode::kCancelRequested) {
            ++engine_.TotalErrors;
          }
          return;
        }
        feed(k);
      }
      if (crc32 ? crc != kCrc32Residue : (crc & 0xFFFF) != 0) {
        ++engine_.TotalErrors;
        engine_.ReportError(Reported(ecode::kBadCheck));
        return;
      }
      // Reading the CRC bytes set LastStatus to 0, so the end code is put back.
      LastStatus = end;
      return;
    }
    if (IsUserAbort(end)) {
      engine_.AbortTransfer();
    } else if (BaseCode(end) != ecode::kCancelRequested) {
      // Counted here, which is why the receiver's TakeData calls SpendError(true). A cancel is not
      // a line error.
      ++engine_.TotalErrors;
    }
    return;
  }
}

}  // namespace talvern
