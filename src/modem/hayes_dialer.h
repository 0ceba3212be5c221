#pragma once
// The Hayes modem object: builds "AT" commands from a table of registered
// commands, sends them, reads the modem's echo and result and classifies the
// result through a verbal and a numeric table. The command set lives in the
// three tables; the code only interprets them. It reaches the modem through
// its CommPort and the tick timers alone.
#include <cstdint>
#include <string_view>

#include "platform/support/fixed_string.h"
#include "serial/comm_port.h"

namespace talvern {

// CommandFlags bits.
namespace command_flag {
inline constexpr uint16_t kPrefix = 1;     // put CommandPrefix in front
inline constexpr uint16_t kTerminate = 2;  // append CommandTerminator
inline constexpr uint16_t kLongWait = 4;   // wait LongWait instead of ShortWait
}  // namespace command_flag

// TableOwnership bits: the table is released at destruction.
namespace table_owned {
inline constexpr uint16_t kCommands = 1;
inline constexpr uint16_t kReplies = 2;
inline constexpr uint16_t kNumericReplies = 4;
}  // namespace table_owned

// ReplyKind values.
namespace reply_kind {
inline constexpr uint8_t kOk = 0;
inline constexpr uint8_t kConnect = 1;
inline constexpr uint8_t kRing = 2;
inline constexpr uint8_t kNoCarrier = 3;
inline constexpr uint8_t kError = 4;
inline constexpr uint8_t kNoDialtone = 6;
inline constexpr uint8_t kBusy = 7;
inline constexpr uint8_t kNoAnswer = 8;
inline constexpr uint8_t kVoice = 9;
inline constexpr uint8_t kNotFound = 99;
}  // namespace reply_kind

// A command-set table: a byte area and its size. An owned area was allocated
// with new uint8_t[Size + 1].
struct ModemTable {
  const uint8_t* Data = nullptr;
  uint16_t Size = 0;
};

// The built-in Hayes tables, each stored after its name in the data.
ModemTable HayesCommandTable();
ModemTable HayesReplyTable();
ModemTable HayesNumericReplyTable();

// The number a Hayes modem takes in one dial command.
inline constexpr std::size_t kHayesNumberLimit = 20;

class HayesDialer {
 public:
  explicit HayesDialer(CommPort* port);
  virtual ~HayesDialer();
  HayesDialer(const HayesDialer&) = delete;
  HayesDialer& operator=(const HayesDialer&) = delete;

  // Virtual operations, in slot order.
  // Sends registered command `code`, `param` appended in decimal when >= 0.
  virtual void IssueCommand(uint16_t code, int16_t param);
  // Reads and classifies one result.
  virtual void AwaitResult(uint16_t timeout);
  // Clears the port's input, sends `text`, waits for the result.
  virtual void RunCommand(std::string_view text);
  // Dials `number`; one longer than NumberLimit is refused (12925), never
  // cut: a cut host name or number reaches the wrong place.
  virtual void DialNumber(std::string_view number);
  // Places where a modem with a larger command set adds operations; the
  // Hayes tables register none of their codes (22 to 27).
  virtual void ExtensionA(uint16_t value);
  virtual void ExtensionB(uint8_t mode);
  virtual void ExtensionC(bool on);
  virtual void ExtensionD(uint16_t first, uint16_t second);
  virtual void ExtensionE();
  virtual void ExtensionF(int8_t value);
  // Pauses, terminates and writes `text` to the port.
  virtual void TransmitCommandText(std::string_view text);

  void UsePulseDialing();
  void UseToneDialing();
  void HangUp(int16_t param, bool by_dtr);
  int32_t ConnectSpeed() const { return connect_speed_; }

  // Reads the modem's next result: a verbal `reply` (number -1) or a
  // numeric one (reply empty); the command's echo is skipped.
  void ReadModemReply(String255& reply, int16_t& number, uint16_t timeout);

  CommPort* Port;
  String255 CommandText;
  bool ReplyWasVerbal = false;
  bool WaitForResult = true;
  uint8_t LineEnd = 13;
  uint8_t LineFeed = 10;
  uint8_t SpeedTerminator = '/';
  uint16_t ShortWait = 182;   // about 10 s
  uint16_t LongWait = 1092;   // about 60 s, dial and answer
  uint16_t CommandPause = 2;
  FixedString<30> DialModifier;
  // Longest number a dial sends: what a Hayes modem's command line holds,
  // unless the modem on the line is known to take more.
  std::size_t NumberLimit = kHayesNumberLimit;
  FixedString<10> CommandPrefix{"AT"};
  uint8_t CommandTerminator = 13;
  uint16_t CommandFlags = 0;
  String255 LastReply;
  int16_t LastNumericReply = -1;
  uint16_t TableOwnership = 0;
  FixedString<10> ErrorCorrectedIndicator;
  bool ErrorCorrected = false;
  ModemTable CommandTable;
  ModemTable ReplyTable;
  ModemTable NumericReplyTable;

 protected:
  // The entry of `code` in CommandTable: its flags and text; false if absent.
  bool FindCommand(uint16_t code, uint16_t& flags, String255& text) const;
  // Kind of the best ReplyTable match of `reply`, 99 if none.
  uint8_t MatchReply(std::string_view reply) const;
  // Kind and speed bits of numeric result `value`, 99 and 0 if absent.
  uint8_t LookUpNumericReply(uint8_t value, uint16_t& speed_bits) const;
  // Status of a reply kind; reports the failures.
  void SetReplyStatus(uint8_t kind);

  int32_t connect_speed_ = 0;  // from the last CONNECT, 0 if none
};

// The speed after "CONNECT" in `reply`, up to the end, `line_end` or
// `terminator`; 0 when absent, not a number or too large.
int32_t ParseConnectSpeed(std::string_view reply, uint8_t line_end, uint8_t terminator);
// The speed encoded in bits 1-9 of a numeric table entry; 0 if unknown.
int32_t SpeedFromBits(uint16_t speed_bits);

}  // namespace talvern
