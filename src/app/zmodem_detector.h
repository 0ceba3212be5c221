#pragma once
// Watches the received stream for a ZMODEM peer announcing itself: a sender
// (`sz`) opens with a ZRQINIT hex header, "**" ZDLE "B00", a receiver (`rz`)
// with ZRINIT, "**" ZDLE "B01". A pure state machine fed one byte at a time:
// it holds nothing back, so the terminal shows every byte as it comes, and
// after a match it still has the header's bytes for the engine.
#include <array>
#include <cstddef>
#include <cstdint>

namespace talvern {

enum class ZmodemPeer : uint8_t {
  kNone,
  kSender,    // ZRQINIT: the far side has files for us
  kReceiver,  // ZRINIT: the far side waits for files
};

class ZmodemDetector {
 public:
  static constexpr std::size_t kHeaderStart = 6;  // "**" ZDLE "B0" and the type digit
  static constexpr uint8_t kOpeningStart = '*';   // every opening's first byte

  // The peer a byte completes, else kNone. After a match the detector
  // starts over.
  ZmodemPeer Feed(uint8_t c);
  void Reset() { count_ = 0; }
  // True while the bytes fed last may be the start of an opening.
  bool Matching() const { return count_ != 0; }

  // The bytes of the last match, as they came.
  const uint8_t* Header() const { return header_.data(); }
  std::size_t HeaderSize() const { return kHeaderStart; }

 private:
  // How many bytes of "**" ZDLE "B0" have matched (0..5).
  std::size_t count_ = 0;
  std::array<uint8_t, kHeaderStart> header_{};
};

}  // namespace talvern
