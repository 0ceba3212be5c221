/*
 * Turns a protocol and a set of settings into a configured engine, and command-line text into
 * protocols, waits and retry counts. MakeEngine picks a builder by protocol, and each builder
 * applies the settings that belong to its own kind of engine. Whatever fails on the way leaves a
 * null pointer, which is tested once before the settings common to all engines are applied. The
 * text functions return an empty optional for input they refuse.
 */
#include "transfer/engine_factory.h"

#include <array>
#include <charconv>
#include <new>
#include <utility>

#include "transfer/ascii_engine.h"
#include "transfer/kermit/kermit_engine.h"
#include "transfer/xmodem_engine.h"
#include "transfer/ymodem_engine.h"
#include "transfer/zmodem/zmodem_engine.h"

namespace talvern {
namespace {

constexpr std::array<std::pair<std::string_view, ProtocolType>, 9> kNames = {{
    {"xmodem", Protocol::Xmodem},
    {"xmodem-crc", Protocol::XmodemCRC},
    {"xmodem-1k", Protocol::Xmodem1K},
    {"xmodem-1k-g", Protocol::Xmodem1KG},
    {"ymodem", Protocol::Ymodem},
    {"ymodem-g", Protocol::YmodemG},
    {"zmodem", Protocol::Zmodem},
    {"kermit", Protocol::Kermit},
    {"ascii", Protocol::Ascii},
}};

// The XMODEM family's engine, before its settings. A constructor that fails
// gives null.
std::unique_ptr<XmodemEngine> MakeBlockEngine(ProtocolType protocol, CommPort& port) {
  switch (protocol) {
    case Protocol::Xmodem:
    case Protocol::XmodemCRC: {
      std::unique_ptr<XmodemEngine> e(new (std::nothrow) XmodemEngine(port, false, false));
      // The plain form asks with NAK; the engine's own first request is "C".
      if (e && protocol == Protocol::Xmodem) e->CheckType = Check::Checksum;
      return e;
    }
    case Protocol::Xmodem1K: return std::unique_ptr<XmodemEngine>(new (std::nothrow) XmodemEngine(port, true, false));
    case Protocol::Xmodem1KG: return std::unique_ptr<XmodemEngine>(new (std::nothrow) XmodemEngine(port, true, true));
    // The YMODEM engines travel as XmodemEngine pointers, so MakeEngine can set the block wait for
    // the whole family in one place.
    case Protocol::Ymodem: return std::unique_ptr<XmodemEngine>(new (std::nothrow) YmodemEngine(port, true, false));
    case Protocol::YmodemG: return std::unique_ptr<XmodemEngine>(new (std::nothrow) YmodemEngine(port, true, true));
    default: return nullptr;
  }
}

std::unique_ptr<TransferProtocol> MakeZmodem(CommPort& port, const EngineSettings& s) {
  std::unique_ptr<ZmodemEngine> e(new (std::nothrow) ZmodemEngine(port));
  // An engine can exist and still lack its buffers; returning here destroys it, so the caller sees
  // the same null as for a failed allocation.
  if (!e || !e->Allocated()) return nullptr;
  e->SetFileManagement(s.zmodem_override, s.zmodem_skip_if_absent, s.zmodem_rule);
  e->AlwaysResume = s.resume;
  return e;
}

std::unique_ptr<TransferProtocol> MakeAscii(CommPort& port, const EngineSettings& s) {
  std::unique_ptr<AsciiEngine> e(new (std::nothrow) AsciiEngine(port));
  if (!e) return nullptr;
  e->SetDelays(s.ascii_char_delay, s.ascii_line_delay);
  // Makes AsciiEngine::SendBlock stop typing at the first Ctrl-Z; an engine constructed directly
  // has only the options it is given.
  e->EnableOptions(transfer_option::kStopAtCtrlZ);
  if (s.ascii_char_wait != 0) e->AsciiCharWait = s.ascii_char_wait;
  return e;
}

// A whole decimal number from `lo` to `hi`, all of `text`.
std::optional<int> WholeNumber(std::string_view text, int lo, int hi) {
  int n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 and is
  // refused by the end test. Empty text and numbers too big for an int come back as errors.
  if (error != std::errc() || end != text.data() + text.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

}  // namespace

std::optional<uint16_t> WaitTicksOf(std::string_view seconds) {
  const std::optional<int> n = WholeNumber(seconds, 1, kMaxWaitSeconds);
  if (!n) return std::nullopt;
  // 18.2 ticks a second, multiplied before dividing to keep the fraction: 1 gives 18, 60 gives
  // 1092, and 3600 gives 65520, still within 16 bits.
  return static_cast<uint16_t>(*n * 182 / 10);
}

std::optional<uint8_t> RetriesOf(std::string_view count) {
  const std::optional<int> n = WholeNumber(count, 1, 255);
  if (!n) return std::nullopt;
  return static_cast<uint8_t>(*n);
}

std::unique_ptr<TransferProtocol> MakeEngine(ProtocolType protocol, CommPort& port, const EngineSettings& settings) {
  std::unique_ptr<TransferProtocol> engine;
  switch (protocol) {
    case Protocol::Zmodem: engine = MakeZmodem(port, settings); break;
    case Protocol::Kermit: {
      // A copy, because the settings are const and the prefix below is for this engine alone.
      KermitParams params = settings.kermit;
      // A parity line carries 7 bits: the 8th bit goes as a prefix.
      if (settings.kermit_parity != parity::kNone) params.Qbin = '&';
      auto* kermit = new (std::nothrow) KermitEngine(port, params, settings.kermit_options);
      // Ownership passes at once; the raw pointer stays for the setters called on the Kermit type.
      // A failed allocation leaves `engine` null for the test after the switch.
      engine.reset(kermit);
      if (kermit != nullptr) {
        kermit->SetPrefixLevel(settings.kermit_prefix);
        kermit->SetLineParity(settings.kermit_parity);
        kermit->SetStreaming(settings.kermit_streaming);
      }
      break;
    }
    case Protocol::Ascii: engine = MakeAscii(port, settings); break;
    default:
      // A protocol without an engine also lands here, gets null from MakeBlockEngine and leaves
      // `engine` empty.
      if (std::unique_ptr<XmodemEngine> block = MakeBlockEngine(protocol, port)) {
        block->SetBlockWait(settings.block_wait);
        engine = std::move(block);
      }
      break;
  }
  if (!engine) return nullptr;
  engine->SetStartTiming(settings.start_wait, settings.start_retries);
  engine->SetReceiveDir(settings.receive_dir);
  // Called only when a rule was given, since 0 could be a rule and cannot stand for "none".
  if (settings.existing_file_rule) engine->SetExistingFileRule(*settings.existing_file_rule);
  return engine;
}

std::optional<ProtocolType> ProtocolNamed(std::string_view name) {
  for (const auto& [text, protocol] : kNames) {
    // The match is exact and case-sensitive: "Zmodem" finds nothing.
    if (text == name) return protocol;
  }
  return std::nullopt;
}

}  // namespace talvern
