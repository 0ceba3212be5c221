#pragma once
// The one place an engine is built and set up: the terminal's menus, its
// ZMODEM auto-start and talvern-xfer name a protocol and their settings and
// get the same ready engine for them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serial/comm_port.h"
#include "transfer/kermit/kermit_packet.h"
#include "transfer/transfer_protocol.h"
#include "transfer/zmodem/zmodem_frames.h"

namespace talvern {

struct EngineSettings {
  // XMODEM family: the wait, in ticks, for each character of a block and
  // for the reply to one.
  uint8_t block_wait = 182;
  // The wait for each handshake reply and the number of attempts; 0 keeps
  // the engine's own.
  uint16_t start_wait = 0;
  uint8_t start_retries = 0;
  // Where received files go ("" the current directory), and what happens to
  // one that exists; none keeps the engine's own rule.
  std::string receive_dir;
  std::optional<uint8_t> existing_file_rule;
  // ZMODEM: the management word and whether partial files are continued.
  bool zmodem_override = true;
  bool zmodem_skip_if_absent = false;
  uint8_t zmodem_rule = zmodem::ZMCLOB;
  bool resume = false;
  // Kermit: what we offer the peer.
  KermitParams kermit = DefaultKermitParams;
  uint16_t kermit_options = DefaultOptions;
  // Kermit: the control bytes our packets prefix on an 8-bit line, and the
  // parity the engine adds and strips itself (parity::kNone: 8-bit line).
  kermit::PrefixLevel kermit_prefix = kermit::PrefixLevel::Cautious;
  uint8_t kermit_parity = parity::kNone;
  // Kermit: streaming is offered (for a line that loses nothing).
  bool kermit_streaming = false;
  // ASCII: the pauses after each character and line (ms), and the silence
  // that ends a receive (ticks, 0 the engine's own).
  uint16_t ascii_char_delay = 0;
  uint16_t ascii_line_delay = 0;
  uint16_t ascii_char_wait = 0;
};

// The engine for `protocol` on `port` with `settings` applied; null for a
// protocol no engine runs, or when the engine could not get its memory.
// Xmodem asks with NAK (checksums), XmodemCRC with "C".
std::unique_ptr<TransferProtocol> MakeEngine(ProtocolType protocol, CommPort& port, const EngineSettings& settings);

// A wait a command line gives in whole seconds, in the ticks the engines
// count; none for text that is not a whole number from 1 to
// kMaxWaitSeconds (the most that 16 bits of ticks hold), so a value is
// refused, never wrapped.
inline constexpr int kMaxWaitSeconds = 3600;
std::optional<uint16_t> WaitTicksOf(std::string_view seconds);
// A number of handshake attempts, 1 to 255; none otherwise.
std::optional<uint8_t> RetriesOf(std::string_view count);

// The protocol a command line names: "xmodem", "xmodem-crc", "xmodem-1k",
// "xmodem-1k-g", "ymodem", "ymodem-g", "zmodem", "kermit", "ascii".
std::optional<ProtocolType> ProtocolNamed(std::string_view name);

}  // namespace talvern
