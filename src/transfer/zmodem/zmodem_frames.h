#pragma once
// ZMODEM on the wire: frame types, flag bits, the ZDLE escaping of binary
// headers and data, and hex header text. Pure functions of their inputs.
#include <array>
#include <cstddef>
#include <cstdint>

#include "serial/error_codes.h"

namespace talvern::zmodem {

inline constexpr uint8_t kZpad = '*';
inline constexpr uint8_t kZpad8 = '*' | 0x80;  // a pad that lost its parity bit
inline constexpr uint8_t kZdle = 0x18;
inline constexpr uint8_t kCan = 0x18;
inline constexpr uint8_t kBinary16 = 'A';
inline constexpr uint8_t kHex = 'B';
inline constexpr uint8_t kBinary32 = 'C';
inline constexpr uint8_t kXon = 0x11;
inline constexpr uint8_t kXoff = 0x13;
inline constexpr uint8_t kCr = 0x0D;
inline constexpr uint8_t kLf = 0x0A;

enum FrameType : uint8_t {
  ZRQINIT = 0,
  ZRINIT = 1,
  ZSINIT = 2,
  ZACK = 3,
  ZFILE = 4,
  ZSKIP = 5,
  ZNAK = 6,
  ZABORT = 7,
  ZFIN = 8,
  ZRPOS = 9,
  ZDATA = 10,
  ZEOF = 11,
  ZFERR = 12,
  ZCRC = 13,
  ZCHALLENGE = 14,
  ZCOMPL = 15,
  ZCAN = 16,
  ZFREECNT = 17,
  ZCOMMAND = 18,
};

// Subpacket ends, sent after a ZDLE.
inline constexpr uint8_t ZCRCE = 'h';
inline constexpr uint8_t ZCRCG = 'i';
inline constexpr uint8_t ZCRCQ = 'j';
inline constexpr uint8_t ZCRCW = 'k';
inline constexpr uint8_t ZRUB0 = 'l';
inline constexpr uint8_t ZRUB1 = 'm';

// Header byte positions: flags count down from ZF0, positions up from ZP0.
inline constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;
inline constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;

// ZRINIT ZF0 bits.
inline constexpr uint8_t CANFDX = 0x01;
inline constexpr uint8_t CANOVIO = 0x02;
inline constexpr uint8_t CANBRK = 0x04;
inline constexpr uint8_t CANFC32 = 0x20;
inline constexpr uint8_t ESCCTL = 0x40;
// ZSINIT ZF0 bit.
inline constexpr uint8_t TESCCTL = 0x40;
// ZFILE ZF0.
inline constexpr uint8_t ZCRESUM = 3;
// ZFILE ZF1: the rule in bits 0-2, ZMSKNOLOC apart.
inline constexpr uint8_t ZMNEWL = 1, ZMCRC = 2, ZMAPND = 3, ZMCLOB = 4, ZMNEW = 5, ZMDIFF = 6, ZMPROT = 7;
inline constexpr uint8_t ZMSKNOLOC = 0x80;

// Signal codes that travel in LastStatus inside the engine.
namespace status {
inline constexpr ErrorCode kGotCrcE = 9925;
inline constexpr ErrorCode kGotCrcW = 9926;
inline constexpr ErrorCode kGotCrcQ = 9927;
inline constexpr ErrorCode kGotCrcG = 9928;
inline constexpr ErrorCode kGarbage = 9929;
inline constexpr ErrorCode kSkipFile = 9930;
inline constexpr ErrorCode kNoLocalFile = 9932;
inline constexpr ErrorCode kNoOverwrite = 9933;
inline constexpr ErrorCode kNoHandshake = 9934;
}  // namespace status

// Which bytes go out as ZDLE, b ^ 0x40. A receiver that asks for ESCCTL
// drops every control byte that arrives unescaped.
class EscapeTable {
 public:
  explicit EscapeTable(bool escape_controls = false) { Build(escape_controls); }
  void Build(bool escape_controls);
  // Escapes `n` bytes into `out` (room for 2n); `last` is the byte that went
  // out before them and is left at the last one written. Returns the length.
  std::size_t Encode(const uint8_t* data, std::size_t n, uint8_t* out, uint8_t& last) const;
  bool Escapes(uint8_t b) const { return escape_[b]; }

 private:
  std::array<bool, 256> escape_{};
  // Escaped, or a CR, which is escaped after an "@".
  std::array<bool, 256> special_{};
};

// The 4 header bytes as a 32-bit position, ZP0 first.
constexpr uint32_t Position(const uint8_t h[4]) {
  return uint32_t{h[0]} | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 24;
}
inline void SetPosition(uint8_t h[4], uint32_t pos) {
  for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(pos >> (8 * i));
}

// A hex header: "**", ZDLE, 'B', type and data and CRC-16 as lower-case hex,
// CR, LF|0x80, and XON except after ZACK and ZFIN. `out` holds 24 bytes.
std::size_t BuildHexHeader(uint8_t type, const uint8_t data[4], uint8_t* out);
// A binary header, CRC-32 ('C') or CRC-16 ('A'). `out` holds 3 + 2 * 9 bytes.
std::size_t BuildBinaryHeader(uint8_t type, const uint8_t data[4], bool crc32, const EscapeTable& table,
                              uint8_t& last, uint8_t* out);

// 0..15 for "0123456789abcdef", 0 for anything else.
uint8_t HexValue(uint8_t c);

}  // namespace talvern::zmodem
