#pragma once
// The command language of the virtual modem: collecting an "AT" line from
// the bytes the computer sends, carrying out its commands against the
// modem's settings, and wording the result codes. Pure: no sockets, no
// clock, so it can be tested and fuzzed on its own.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvern::platform {

inline constexpr std::size_t kModemRegisterCount = 40;

// S registers with a meaning here.
namespace sreg {
inline constexpr uint8_t kAutoAnswerRings = 0;  // S0: answer after this many rings (0 = never)
inline constexpr uint8_t kRingCount = 1;        // S1: rings of the current call
inline constexpr uint8_t kEscapeChar = 2;       // S2: escape character, above 127 disables
inline constexpr uint8_t kCarriageReturn = 3;   // S3: ends a command and a result
inline constexpr uint8_t kLineFeed = 4;         // S4
inline constexpr uint8_t kBackspace = 5;        // S5
inline constexpr uint8_t kCarrierWait = 7;      // S7: seconds to wait for the answer
inline constexpr uint8_t kGuardTime = 12;       // S12: escape guard time in 1/50 s
}  // namespace sreg

struct ModemSettings {
  std::array<uint8_t, kModemRegisterCount> s{};
  uint8_t selected_register = 0;
  bool echo = true;
  bool verbal = true;
  bool quiet = false;
  uint8_t result_level = 4;  // X0..X4
  uint8_t dcd_mode = 1;      // &C0 always on, &C1 follows the connection
  uint8_t dtr_mode = 2;      // &D0 ignore, &D1 command mode, &D2 hang up, &D3 reset
  bool pulse = false;

  static ModemSettings Defaults();
};

enum class ModemResult : uint8_t {
  kOk = 0,
  kConnect = 1,
  kRing = 2,
  kNoCarrier = 3,
  kError = 4,
  kNoDialtone = 6,
  kBusy = 7,
  kNoAnswer = 8,
};

enum class AtAction : uint8_t { kNone, kDial, kAnswer, kOnline, kReset };

struct AtOutcome {
  bool hang_up = false;  // H or H0 came before the action
  AtAction action = AtAction::kNone;
  std::string dial_number;         // kDial: what follows D (and a T or P)
  std::vector<std::string> info;   // lines of I and Sn?
  bool error = false;              // ERROR replaces OK and the action
};

// Carries out `body`, the text after "AT". Commands before a faulty one
// keep their effect, as on a real modem.
AtOutcome ExecuteAtCommand(std::string_view body, ModemSettings& settings);

// Collects command lines from single bytes: "AT..." up to S3, "A/" repeats
// the last line. Bytes outside a command are ignored.
class AtLineReader {
 public:
  // True when a command is complete; body() then holds its text.
  bool Feed(uint8_t c, const ModemSettings& settings);
  std::string_view body() const { return body_; }
  // The completed line did not fit (it answers ERROR).
  bool overflowed() const { return overflowed_; }
  void Reset();

 private:
  enum class State : uint8_t { kIdle, kGotA, kInLine };
  static constexpr std::size_t kLineLimit = 250;
  State state_ = State::kIdle;
  std::string line_;
  std::string last_;
  std::string body_;
  bool overflowed_ = false;
  bool line_overflowed_ = false;
};

// The bytes of a result as the settings word it (empty under Q1). `rate` is
// the line rate shown with CONNECT.
std::string FormatResult(ModemResult result, int32_t rate, const ModemSettings& settings);
// An information line (I, Sn?) in the current result form.
std::string FormatInfo(std::string_view line, const ModemSettings& settings);

}  // namespace talvern::platform
