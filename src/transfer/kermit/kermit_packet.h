#pragma once
// Kermit packets: the parameter record, the printable mappings, the block
// checks and the encoding of data fields (control and 8th-bit prefixes,
// repeat counts). Pure functions; the engine puts them on the line.
#include <cstddef>
#include <cstdint>

namespace talvern {

// The Send-Init parameters, local or as a remote sent them.
struct KermitParams {
  uint8_t Maxl;    // maximum packet length
  uint8_t Time;    // time-out, seconds
  uint8_t Npad;    // padding characters before each packet
  uint8_t Padc;    // padding character
  uint8_t Eol;     // character after each packet
  uint8_t Qctl;    // control prefix
  uint8_t Qbin;    // 8th-bit prefix, or 'Y' (willing), 'N' (refused)
  uint8_t Chkt;    // block check type, '1', '2' or '3'
  uint8_t Rept;    // repeat prefix
  uint8_t Capas;   // capability bits
  uint8_t Windo;   // window size
  uint8_t Maxlx1;  // extended length, high part
  uint8_t Reserved[4];
};

// A sender offers the CRC (block check 3): a one-character checksum lets a
// damaged packet through once in 64. Receivers answer with the sender's.
inline constexpr KermitParams DefaultKermitParams = {80, 5, 0, 0, 13, '#', 'Y', '3', '~', 0, 0, 0, {0, 0, 0, 0}};

namespace kermit {

inline constexpr uint8_t kMark = 0x01;
// LEN of a normal packet: SEQ, TYPE, data and check.
inline constexpr uint8_t kMaxLen = 94;
// C-Kermit, told 94, sends LEN 95 (DEL); taken in, never sent.
inline constexpr uint8_t kMaxReceivedLen = 95;
inline constexpr uint8_t kMaxRun = 94;
inline constexpr uint8_t kRepeatThreshold = 4;
// A 94-character packet of repeat units decodes to at most 30 runs of 94.
inline constexpr std::size_t kDecodedCapacity = 94 * 32;
// The longest unit: repeat prefix, count, 8th-bit prefix, control prefix, byte.
inline constexpr std::size_t kMaxUnit = 5;

constexpr uint8_t ToChar(uint8_t x) { return static_cast<uint8_t>(x + 32); }
constexpr uint8_t UnChar(uint8_t c) { return static_cast<uint8_t>(c - 32); }
constexpr uint8_t Ctl(uint8_t c) { return static_cast<uint8_t>(c ^ 64); }

// A character that can serve as a prefix: '!' to '>' and '`' to '~'.
constexpr bool IsPrefixChar(uint8_t c) { return (c >= 0x21 && c <= 0x3E) || (c >= 0x60 && c <= 0x7E); }

// Check characters of type '1', '2' or '3'; anything else counts as '1'.
constexpr uint8_t CheckLength(uint8_t chkt) { return chkt == '2' ? 2 : chkt == '3' ? 3 : 1; }

// The check characters of type `chkt` for a running value: the sum for
// types 1 and 2, the CRC for 3. Returns how many it wrote (1 to 3).
std::size_t CheckCharacters(uint8_t chkt, uint16_t value, uint8_t* out);

// The check characters over `n` characters (LEN to the end of the data).
// Returns how many it wrote to `out` (1 to 3).
std::size_t MakeCheck(uint8_t chkt, const uint8_t* p, std::size_t n, uint8_t* out);

// The prefixes in force for the data of F, D, E and X packets; 0 for off.
struct Prefixing {
  uint8_t qctl = '#';
  uint8_t qbin = 0;
  uint8_t rept = 0;
};

// One byte, `count` times over (a repeat unit when count > 1; needs the
// repeat prefix). Returns the characters written to `out` (at most kMaxUnit).
std::size_t EncodeUnit(const Prefixing& prefixing, uint8_t b, uint8_t count, uint8_t* out);

// Encodes `text` into at most `room` characters without splitting a unit;
// returns the characters written and sets `used` to the bytes taken.
std::size_t EncodeText(const Prefixing& prefixing, const uint8_t* text, std::size_t n, uint8_t* out,
                       std::size_t room, std::size_t& used);

// Decodes a data field in the canonical order: repeat count, 8th-bit
// prefix, control prefix, character. False on a field that ends inside a
// unit or decodes to more than `capacity` bytes.
bool DecodeField(const Prefixing& prefixing, const uint8_t* in, std::size_t n, uint8_t* out, std::size_t capacity,
                 std::size_t& decoded);

}  // namespace kermit
}  // namespace talvern
