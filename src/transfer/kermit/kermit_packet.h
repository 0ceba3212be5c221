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
  uint8_t Maxlx1;  // extended length, high part (length / 95)
  uint8_t Maxlx2;  // extended length, low part (length % 95)
  uint8_t Reserved[3];
};

namespace kermit {
// Capability bits of CAPAS (after unchar); bit 0 says another CAPAS follows.
inline constexpr uint8_t kCapaMore = 0x01;
inline constexpr uint8_t kCapaLongPackets = 0x02;
inline constexpr uint8_t kCapaWindows = 0x04;
inline constexpr uint8_t kCapaAttributes = 0x08;
inline constexpr uint8_t kMaxWindow = 31;
// WHATAMI, after the checkpoint fields: what a side is and can do. Valid
// only with its flag bit.
inline constexpr uint8_t kWhatAmIValid = 0x20;
inline constexpr uint8_t kWhatAmIBinary = 0x02;
inline constexpr uint8_t kWhatAmIStreaming = 0x08;
// The longest extended packet: LENX1 and LENX2 both 94.
inline constexpr uint16_t kMaxLongLen = 94 * 95 + 94;
}  // namespace kermit

// A sender offers the CRC (block check 3): a one-character checksum lets a
// damaged packet through once in 64. Receivers answer with the sender's.
// Both directions offer long packets of 9024, a window of 31 and
// attribute packets; a peer that offers none of them gets basic Kermit.
inline constexpr KermitParams DefaultKermitParams = {
    80,  5,  0,
    0,   13, '#',
    'Y', '3', '~',
    kermit::kCapaLongPackets | kermit::kCapaWindows | kermit::kCapaAttributes,
    kermit::kMaxWindow, kermit::kMaxLongLen / 95,
    kermit::kMaxLongLen % 95, {0, 0, 0}};
// Basic Kermit only: 94-character packets, stop-and-wait, no attributes.
inline constexpr KermitParams BasicKermitParams = {80, 5, 0, 0, 13, '#', 'Y', '3', '~', 0, 0, 0, 0, {0, 0, 0}};

namespace kermit {

inline constexpr uint8_t kMark = 0x01;
// LEN of a normal packet: SEQ, TYPE, data and check.
inline constexpr uint8_t kMaxLen = 94;
// C-Kermit, told 94, sends LEN 95 (DEL), and told 9024 an extended length
// of 9025; taken in, never sent.
inline constexpr uint8_t kMaxReceivedLen = 95;
inline constexpr uint16_t kMaxReceivedLongLen = kMaxLongLen + 1;
inline constexpr uint8_t kMaxRun = 94;
inline constexpr uint8_t kRepeatThreshold = 4;
// A data field of repeat units (3 characters for 94 bytes) decodes to at
// most 32 bytes a character.
inline constexpr std::size_t kDecodedCapacity = std::size_t{kMaxLongLen} * 32;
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

// The running value of check `chkt` carried on over `n` characters: the sum
// for types 1 and 2, the CRC for 3 (by table, a byte a step).
uint16_t RunCheck(uint8_t chkt, const uint8_t* p, std::size_t n, uint16_t value);

// The check characters over `n` characters (LEN to the end of the data).
// Returns how many it wrote to `out` (1 to 3).
std::size_t MakeCheck(uint8_t chkt, const uint8_t* p, std::size_t n, uint8_t* out);

// Which control bytes (C0, DEL, C1, 0xFF) get the control prefix on the way
// out. All: every one (7-bit and parity lines). Cautious: those a line or a
// peer may act on or eat (NUL, the packet mark, Ctrl-C, CR, XON, XOFF, DEL,
// their high forms and 0xFF). Minimal: the packet mark and CR (peers end a
// packet at a bare CR), and their high forms.
// Received data takes bare control bytes in any case.
enum class PrefixLevel : uint8_t { All, Cautious, Minimal };

// True when `b` (with its 8th bit, as it goes on the line) is prefixed.
bool NeedsControlPrefix(PrefixLevel level, uint8_t b);

// The prefixes in force for the data of F, D, E and X packets; 0 for off.
struct Prefixing {
  uint8_t qctl = '#';
  uint8_t qbin = 0;
  uint8_t rept = 0;
  PrefixLevel level = PrefixLevel::All;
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

// The header check of an extended packet over LEN, SEQ, TYPE, LENX1, LENX2.
uint8_t HeaderCheck(const uint8_t* header5);

// A whole packet from the mark to the block check (no padding, no EOL):
// normal while SEQ, TYPE, data and check fit LEN's 94, else extended.
// `out` holds n + 10 bytes. Returns the bytes written.
std::size_t BuildPacket(uint8_t type, uint8_t seq, const uint8_t* data, std::size_t n, uint8_t chkt, uint8_t* out);

}  // namespace kermit
}  // namespace talvern
