#pragma once
// The test's view of a ZMODEM line: a decoder that turns what an engine
// writes into headers and subpackets, and a builder for what a scripted
// peer answers.
#include <cstdint>
#include <functional>
#include <string>

#include "transfer/block_check.h"
#include "transfer/zmodem/zmodem_frames.h"

namespace talvern::testing {

// In a header event, position and flags are two readings of the same four data bytes, and the
// header type tells which one applies. A subpacket event fills in data, end and good and leaves
// the header fields at their defaults.
struct WireEvent {
  bool header = true;      // else a subpacket
  uint8_t type = 0;        // header type
  uint32_t position = 0;   // header data as a position
  uint8_t flags[4] = {};   // header data bytes as sent
  std::string data;        // subpacket data
  uint8_t end = 0;         // subpacket end letter
  bool good = true;        // check correct
};

// Fed one written byte at a time; calls `on_event` for every header and
// subpacket completed.
class WireDecoder {
 public:
  explicit WireDecoder(std::function<void(const WireEvent&)> on_event) : on_event_(std::move(on_event)) {}

  // Control bytes (b & 0x60 == 0) that arrived unescaped inside binary
  // headers and subpackets: a receiver with ESCCTL would drop them.
  int raw_controls = 0;

  // Passes over everything up to the next header, as a receiver does once
  // it has asked for a reposition or has the file whole.
  void Hunt() {
    state_ = State::Hunt;
    pads_ = 0;
    escaped_ = false;
    raw_.clear();
    check_.clear();
  }

  void Byte(uint8_t c) {
    const bool binary = state_ == State::Binary || state_ == State::Data || state_ == State::Check;
    // The mask matches 0x00-0x1F and 0x80-0x9F, so a bare 0x11 counts and its escaped form, ZDLE
    // 0x51, does not. ZDLE itself and the byte after it are left out.
    if (binary && !escaped_ && c != zmodem::kZdle && (c & 0x60) == 0) ++raw_controls;
    switch (state_) {
      case State::Hunt:
        // One or more pads directly before ZDLE open a header, so hex headers with two pads and
        // binary ones with one both match. Another byte in between starts the count again.
        if (c == zmodem::kZpad) pads_++;
        else if (c == zmodem::kZdle && pads_ > 0) state_ = State::Format;
        else pads_ = 0;
        break;
      case State::Format:
        pads_ = 0;
        raw_.clear();
        escaped_ = false;
        if (c == zmodem::kHex) state_ = State::Hex;
        else if (c == zmodem::kBinary32 || c == zmodem::kBinary16) {
          crc32_ = c == zmodem::kBinary32;
          state_ = State::Binary;
        } else state_ = State::Hunt;
        break;
      case State::Hex:
        raw_.push_back(static_cast<char>(c));
        // 14 digits make 7 bytes: the type, four data bytes and a CRC-16. Running the CRC over its
        // own two bytes as well leaves 0 when the header is intact.
        if (raw_.size() == 14) {
          WireEvent e;
          uint16_t crc = 0;
          uint8_t v[7];
          for (int i = 0; i < 7; ++i) {
            v[i] = static_cast<uint8_t>(zmodem::HexValue(raw_[2 * i]) << 4 | zmodem::HexValue(raw_[2 * i + 1]));
            crc = UpdateCrc16(v[i], crc);
          }
          // Set before Header so that subpackets after a hex header are checked with 16 bits.
          crc32_ = false;
          Header(v, crc == 0);
        }
        break;
      case State::Binary:
      case State::Data: {
        uint8_t b = c;
        if (escaped_) {
          escaped_ = false;
          // An end letter counts only after ZDLE and only in data; the same letter unescaped is
          // plain data.
          if (state_ == State::Data && c >= zmodem::ZCRCE && c <= zmodem::ZCRCW) {
            end_ = c;
            check_left_ = crc32_ ? 4 : 2;
            state_ = State::Check;
            break;
          }
          // The two rubout codes stand for 0x7F and 0xFF, which the XOR rule does not cover; other
          // escaped bytes have bit 6 flipped, so 0x51 becomes 0x11.
          b = c == zmodem::ZRUB0 ? 0x7F : c == zmodem::ZRUB1 ? 0xFF : static_cast<uint8_t>(c ^ 0x40);
        } else if (c == zmodem::kZdle) {
          escaped_ = true;
          break;
        }
        raw_.push_back(static_cast<char>(b));
        // A binary header is the type and four data bytes plus the check: 5 + 4 = 9 with CRC-32, 5
        // + 2 = 7 with CRC-16.
        if (state_ == State::Binary && raw_.size() == (crc32_ ? 9u : 7u)) {
          uint8_t v[9];
          for (std::size_t i = 0; i < raw_.size(); ++i) v[i] = static_cast<uint8_t>(raw_[i]);
          Header(v, Good(raw_));
        }
        break;
      }
      case State::Check: {
        uint8_t b = c;
        if (escaped_) {
          escaped_ = false;
          b = static_cast<uint8_t>(c ^ 0x40);
        } else if (c == zmodem::kZdle) {
          escaped_ = true;
          break;
        }
        check_.push_back(static_cast<char>(b));
        if (--check_left_ == 0) {
          WireEvent e;
          e.header = false;
          e.data = raw_;
          e.end = end_;
          // The check covers the end letter too, so the letter goes between the data and the check
          // bytes.
          e.good = Good(raw_ + static_cast<char>(end_) + check_);
          raw_.clear();
          check_.clear();
          // ZCRCG and ZCRCQ keep the frame open for another subpacket; ZCRCE and ZCRCW close it,
          // and a new header must follow.
          const bool more = end_ == zmodem::ZCRCG || end_ == zmodem::ZCRCQ;
          state_ = more ? State::Data : State::Hunt;
          on_event_(e);
        }
        break;
      }
    }
  }

 private:
  enum class State { Hunt, Format, Hex, Binary, Data, Check };

  bool Good(const std::string& bytes) const {
    if (crc32_) {
      uint32_t crc = 0xFFFFFFFFu;
      for (char ch : bytes) crc = UpdateCrc32(static_cast<uint8_t>(ch), crc);
      // A CRC-32 sent complemented and low byte first leaves this fixed remainder when it is run
      // through the CRC after its message.
      return crc == 0xDEBB20E3u;
    }
    uint16_t crc = 0;
    for (char ch : bytes) crc = UpdateCrc16(static_cast<uint8_t>(ch), crc);
    return crc == 0;
  }

  void Header(const uint8_t* v, bool good) {
    WireEvent e;
    e.type = v[0];
    for (int i = 0; i < 4; ++i) e.flags[i] = v[1 + i];
    e.position = zmodem::Position(v + 1);
    e.good = good;
    raw_.clear();
    // The type picks the next state even when the check failed; the failure is reported only
    // through good.
    const bool data_follows = e.type == zmodem::ZFILE || e.type == zmodem::ZDATA || e.type == zmodem::ZSINIT;
    state_ = data_follows ? State::Data : State::Hunt;
    // Called last, when the buffer and state are already set for the next byte.
    on_event_(e);
  }

  std::function<void(const WireEvent&)> on_event_;
  State state_ = State::Hunt;
  int pads_ = 0;
  bool crc32_ = true;
  bool escaped_ = false;
  std::string raw_, check_;
  uint8_t end_ = 0;
  int check_left_ = 0;
};

// What a scripted peer puts on the line.
inline std::string HexHeader(uint8_t type, uint32_t position = 0) {
  uint8_t data[4];
  zmodem::SetPosition(data, position);
  uint8_t out[24];
  return std::string(reinterpret_cast<char*>(out), zmodem::BuildHexHeader(type, data, out));
}

inline std::string FlagsHexHeader(uint8_t type, uint8_t zf0) {
  // zf0 is the last of the four data bytes, which WireDecoder reports as flags[3].
  uint8_t data[4] = {0, 0, 0, zf0};
  uint8_t out[24];
  return std::string(reinterpret_cast<char*>(out), zmodem::BuildHexHeader(type, data, out));
}

inline std::string BinaryHeader(uint8_t type, uint32_t position = 0, const uint8_t* flags = nullptr) {
  uint8_t data[4];
  zmodem::SetPosition(data, position);
  // When flags are given they replace all four bytes, and position has no effect.
  if (flags) {
    for (int i = 0; i < 4; ++i) data[i] = flags[i];
  }
  zmodem::EscapeTable table;
  uint8_t last = 0;
  uint8_t out[32];
  return std::string(reinterpret_cast<char*>(out), zmodem::BuildBinaryHeader(type, data, true, table, last, out));
}

// A CRC-32 subpacket; `damage` flips a bit of the check.
inline std::string Subpacket(const std::string& data, uint8_t end, bool damage = false) {
  zmodem::EscapeTable table;
  uint8_t last = 0;
  // Escaping at most doubles a byte, so twice the data length is enough for the worst case; resize
  // then trims to what was written.
  std::string out(2 * data.size() + 16, '\0');
  std::size_t n = table.Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                               reinterpret_cast<uint8_t*>(out.data()), last);
  out.resize(n);
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) crc = UpdateCrc32(static_cast<uint8_t>(ch), crc);
  // The end letter is added to the CRC before the complement, matching the order in which
  // WireDecoder checks it.
  crc = ~UpdateCrc32(end, crc);
  if (damage) crc ^= 0x10;
  out.push_back(static_cast<char>(zmodem::kZdle));
  out.push_back(static_cast<char>(end));
  uint8_t raw[4], enc[8];
  // The check goes out low byte first, as the remainder test in Good needs.
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(crc >> (8 * i));
  out.append(reinterpret_cast<char*>(enc), table.Encode(raw, 4, enc, last));
  return out;
}

}  // namespace talvern::testing
