#pragma once
// ZMODEM's line: hex and binary headers, data subpackets with their checks,
// ZDLE escaping, the cancel sequence, and the look-ahead that all input is
// read through. The sender and the receiver each drive the engine's one link.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "serial/error_codes.h"
#include "transfer/zmodem/zmodem_frames.h"

namespace talvern {

class ZmodemEngine;

class ZmodemLink {
 public:
  explicit ZmodemLink(ZmodemEngine& engine);
  ZmodemLink(const ZmodemLink&) = delete;
  ZmodemLink& operator=(const ZmodemLink&) = delete;

  // False when the buffers could not be had.
  bool Allocated() const { return DataBuffer && EscapeBuffer; }

  // The running check in the engine's CheckValue, of UseCrc32's kind.
  void UpdateBlockCheck(uint8_t c);

  // --- Output: every byte waits for room, none is dropped.
  void Put(const uint8_t* bytes, std::size_t n);
  void EmitHexHeader(uint8_t type);
  void EmitBinaryHeader(uint8_t type);
  // One data subpacket; `kind` is its end letter (ZCRCE, ZCRCG, ZCRCQ, ZCRCW).
  void SendBlock(const uint8_t* block, uint16_t count, char kind);
  void SendCancel();
  void AbortTransfer();

  // --- Input, through a small look-ahead that subpackets fill in bulk.
  bool GetByte(uint8_t& c, uint16_t ticks);
  // Puts back the byte GetByte just returned.
  void PushBack(uint8_t c);
  uint16_t InputWaiting();
  // Takes the next `n` bytes of input when they are there already and are
  // `bytes`; never waits.
  bool DropIfNext(const uint8_t* bytes, std::size_t n);
  void DropInput();
  // The transfer has ended: what the look-ahead holds came after it and goes
  // back to the port, for the screen.
  void GiveBackInput();
  // Reads the next header into RxFrameType and RxHeader; they change only
  // when its check is good. `pad_wait` (0: CharWait) bounds the hunt's
  // wait for each character.
  void AwaitHeader(uint16_t pad_wait = 0);
  // Reads one data subpacket of at most `max` bytes into `block`; the
  // length read is left in SubpacketLength, the end in LastStatus.
  void ReceiveBlock(uint8_t* block, uint16_t max);

  // Characters other than CAN and '*' seen since the last header hunt
  // began, with those the sender found between its subpackets.
  uint16_t Noise() const { return noise_count_; }
  void CountNoise() { ++noise_count_; }
  void ClearNoise() { noise_count_ = 0; }

  static constexpr std::size_t kDataSize = 1024;
  static constexpr std::size_t kEscapeSize = 2 * kDataSize + 32;

  bool UseCrc32 = true;
  bool Crc32Agreed = true;
  uint32_t RxPosition = 0;
  uint8_t LastFrameType = 0;
  std::unique_ptr<uint8_t[]> DataBuffer;
  uint16_t SubpacketLength = 0;
  std::unique_ptr<uint8_t[]> EscapeBuffer;
  uint8_t RxHeader[4] = {};
  uint16_t CharWait = 364;
  uint8_t RxFrameType = zmodem::ZRQINIT;
  uint8_t TxHeader[4] = {};
  uint8_t LastSent = 0;
  zmodem::EscapeTable Escapes;

 private:
  void HuntPad(uint16_t wait);
  bool ReadStripped(uint8_t& c);
  bool ReadEscaped(uint8_t& c);
  void ReadHexHeader(uint8_t& type, uint8_t data[4]);
  void ReadBinaryHeader(bool crc32, uint8_t& type, uint8_t data[4]);
  bool FillLookAhead();
  void PurgeUntilPeerCancel(int32_t most_ticks);
  void DropSenderRest();
  // Takes `n` bytes from the port's input and forgets them.
  void Discard(uint16_t n);

  ZmodemEngine& engine_;
  uint16_t noise_count_ = 0;
  uint8_t look_ahead_[4096];
  uint16_t look_head_ = 0, look_len_ = 0;
};

}  // namespace talvern
