/*
 * Packs the Hayes commands, verbal results and numeric results into byte tables at compile time
 * and runs a modem by walking them. IssueCommand and DialNumber turn a command code into text and
 * hand it to RunCommand, which sends it through TransmitCommandText and then has AwaitResult read
 * and classify the answer. Outcomes travel in LastStatus, not in return values, so steps clear it
 * first and test it after port calls. CommandFlags carries a command's table flags from the lookup
 * to the sending and the choice of wait. CommandText is both the command being built and the
 * buffer replies are read into.
 */
#include "modem/hayes_dialer.h"

#include <array>
#include <charconv>
#include <string>

namespace talvern {
namespace {

using command_flag::kLongWait;
using command_flag::kPrefix;
using command_flag::kTerminate;

// Bytes reserved for each packed table, more than the entries fill; the rest stays zero. The
// tables are built as constants, so one that outgrows its size fails to compile.
constexpr uint16_t kCommandTableSize = 110;
constexpr uint16_t kReplyTableSize = 120;
constexpr uint16_t kNumericTableSize = 60;
// AwaitResult cuts a verbal reply to this length before matching, so text further along counts
// neither for the kind nor for the speed or the error correction indicator.
constexpr std::size_t kVerbalReplyLimit = 30;

// The flags are command_flag bits: 7 is prefix, terminator and long wait, 3 the same with the
// short wait, and 0 sends the bare text, as "A/" and "+++" need.
struct CommandEntry {
  uint8_t code;
  std::string_view text;
  uint8_t flags;
};
struct ReplyEntry {
  std::string_view text;
  uint8_t kind;
};
struct NumericEntry {
  uint8_t value;
  uint16_t speed_bits;
  uint8_t kind;
};

// Lookup goes by code, so two codes may share a text, as 11 and 12 do. The code 4 is fixed in
// DialNumber, 7 in HangUp, 13 and 17 in the pulse and tone methods.
constexpr CommandEntry kHayesCommands[] = {
    {1, "A", 7},   {2, "A/", 0},  {3, "C", 3},   {4, "D", 7},    {5, "E", 3},   {6, "F", 3},
    {7, "H", 3},   {8, "M", 3},   {9, "O", 3},   {10, "Q", 3},   {11, "S", 3},  {12, "S", 3},
    {13, "P", 3},  {14, "V", 3},  {15, "X", 3},  {16, "Z", 3},   {17, "T", 3},  {18, "L", 3},
    {19, "&C", 3}, {20, "&D", 3}, {21, "+++", 0},
};

// The texts must be upper case, because MatchReply compares them with an upper-cased reply.
constexpr ReplyEntry kHayesReplies[] = {
    {"CONNECT", reply_kind::kConnect},  {"NO CARRIER", reply_kind::kNoCarrier},
    {"ERROR", reply_kind::kError},      {"NO DIAL", reply_kind::kNoDialtone},
    {"NO TONE", reply_kind::kNoDialtone}, {"BUSY", reply_kind::kBusy},
    {"NO ANSWER", reply_kind::kNoAnswer}, {"VOICE", reply_kind::kVoice},
    {"RING", reply_kind::kRing},        {"OK", reply_kind::kOk},
};

// In speed_bits, bit 0 marks an error-corrected connection and bits 1 to 9 the speed: result 10
// has 0x0010, which SpeedFromBits reads as 2400. Result 0 must stay first, since a later 0 ends
// the lookup.
constexpr NumericEntry kHayesNumericReplies[] = {
    {0, 0x0000, 0}, {1, 0x0002, 1}, {2, 0x0000, 2}, {3, 0x0000, 3},  {4, 0x0000, 4},   {5, 0x0008, 1},
    {6, 0x0000, 6}, {7, 0x0000, 7}, {8, 0x0000, 8}, {9, 0x0000, 99}, {10, 0x0010, 1}, {255, 0x0000, 0},
};

// A table as it lies in the data: its name, then its bytes.
template <std::size_t NameLength, std::size_t Size>
struct NamedTable {
  char name[NameLength];
  uint8_t bytes[Size];
};

// Fills the whole array without a closing zero, so the name must have at least N characters;
// "hayes codes" has exactly 11.
template <std::size_t N>
constexpr void CopyName(char (&dest)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) dest[i] = name[i];
}

constexpr auto BuildCommandTable() {
  NamedTable<14, kCommandTableSize> t{};
  CopyName(t.name, "hayes commands");
  std::size_t at = 0;
  for (const CommandEntry& e : kHayesCommands) {
    // The length counts the flags, the text and the code but not itself, so it is also the
    // distance to the code byte. "D" is stored as 3, 7, 'D', 4, and the next entry starts 4 bytes
    // on.
    t.bytes[at++] = static_cast<uint8_t>(e.text.size() + 2);
    t.bytes[at++] = e.flags;
    for (char c : e.text) t.bytes[at++] = static_cast<uint8_t>(c);
    t.bytes[at++] = e.code;
  }
  // A zero length byte ends the walk in FindCommand.
  t.bytes[at] = 0;
  return t;
}

constexpr auto BuildReplyTable() {
  NamedTable<15, kReplyTableSize> t{};
  CopyName(t.name, "hayes responses");
  std::size_t at = 0;
  for (const ReplyEntry& e : kHayesReplies) {
    // With no flags byte here the length is one more than the text: "OK" is stored as 3, 'O', 'K',
    // 0, where the last byte is the kind.
    t.bytes[at++] = static_cast<uint8_t>(e.text.size() + 1);
    for (char c : e.text) t.bytes[at++] = static_cast<uint8_t>(c);
    t.bytes[at++] = e.kind;
  }
  t.bytes[at] = 0;
  return t;
}

// Entries have a fixed four bytes and the speed bits go high byte first. No end mark is written:
// the zeroes left after the 48 bytes used serve as one.
constexpr auto BuildNumericTable() {
  NamedTable<11, kNumericTableSize> t{};
  CopyName(t.name, "hayes codes");
  std::size_t at = 0;
  for (const NumericEntry& e : kHayesNumericReplies) {
    t.bytes[at++] = e.value;
    t.bytes[at++] = static_cast<uint8_t>(e.speed_bits >> 8);
    t.bytes[at++] = static_cast<uint8_t>(e.speed_bits & 0xFF);
    t.bytes[at++] = e.kind;
  }
  return t;
}

constexpr auto kCommandData = BuildCommandTable();
constexpr auto kReplyData = BuildReplyTable();
constexpr auto kNumericData = BuildNumericTable();

// The cast matters where char is signed: without it, bytes from 128 up would be negative and count
// as blank.
bool IsBlank(char c) { return static_cast<uint8_t>(c) <= 32; }

// Without leading and trailing characters of code 32 or less.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone.
std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Decimal digits only, without overflowing T.
template <typename T>
bool ParseDecimal(std::string_view s, T& value) {
  if (s.empty()) return false;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus sign for signed types, so signs are refused here; trailing
  // characters and values too large for T fail as well. The caller's value is then left untouched.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return false;
  value = v;
  return true;
}

}  // namespace

ModemTable HayesCommandTable() { return {kCommandData.bytes, kCommandTableSize}; }
ModemTable HayesReplyTable() { return {kReplyData.bytes, kReplyTableSize}; }
ModemTable HayesNumericReplyTable() { return {kNumericData.bytes, kNumericTableSize}; }

int32_t SpeedFromBits(uint16_t speed_bits) {
  // The mask drops the error correction bit. Just one speed bit may be set: two together, or 0x002
  // alone, give 0.
  switch (speed_bits & 0x3FE) {
    case 0x004: return 600;
    case 0x008: return 1200;
    case 0x010: return 2400;
    case 0x020: return 4800;
    case 0x040: return 7200;
    case 0x080: return 9600;
    case 0x100: return 12000;
    case 0x200: return 14400;
    default: return 0;
  }
}

int32_t ParseConnectSpeed(std::string_view reply, uint8_t line_end, uint8_t terminator) {
  const std::string upper = UpperCase(reply);
  const std::size_t at = upper.find("CONNECT");
  if (at == std::string::npos) return 0;
  // With '/' as terminator, "CONNECT 2400/ARQ" leaves " 2400", which gives 2400; a bare "CONNECT"
  // leaves nothing and gives 0.
  std::string_view rest = std::string_view(upper).substr(at + 7);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(rest[i]);
    if (c == line_end || c == terminator) {
      rest = rest.substr(0, i);
      break;
    }
  }
  int32_t speed = 0;
  return ParseDecimal(Trimmed(rest), speed) ? speed : 0;
}

// The port is kept but not owned, and must outlive the dialer's use of it. The built-in tables are
// static data, so TableOwnership has to stay clear for them.
HayesDialer::HayesDialer(CommPort* port)
    : Port(port),
      CommandTable(HayesCommandTable()),
      ReplyTable(HayesReplyTable()),
      NumericReplyTable(HayesNumericReplyTable()) {}

HayesDialer::~HayesDialer() {
  // Set an ownership bit only along with a table made by new[]; with the bit set on a built-in
  // table, this would delete static memory.
  if (TableOwnership & table_owned::kCommands) delete[] CommandTable.Data;
  if (TableOwnership & table_owned::kReplies) delete[] ReplyTable.Data;
  if (TableOwnership & table_owned::kNumericReplies) delete[] NumericReplyTable.Data;
}

bool HayesDialer::FindCommand(uint16_t code, uint16_t& flags, String255& text) const {
  const uint8_t* t = CommandTable.Data;
  if (t == nullptr) return false;
  std::size_t at = 0;
  // Each entry must lie wholly inside the table: a damaged one ends the walk.
  while (at < CommandTable.Size && t[at] != 0) {
    const std::size_t length = t[at];
    if (length < 2 || at + length >= CommandTable.Size) return false;
    // The code is a single byte in the table, so a code above 255 finds nothing.
    if (t[at + length] == code) {
      flags = t[at + 1];
      text.Assign(std::string_view(reinterpret_cast<const char*>(t + at + 2), length - 2));
      return true;
    }
    at += length + 1;
  }
  return false;
}

uint8_t HayesDialer::MatchReply(std::string_view reply) const {
  const std::string upper = UpperCase(reply);
  const uint8_t* t = ReplyTable.Data;
  uint8_t kind = reply_kind::kNotFound;
  std::size_t best = 0;
  bool found = false;
  std::size_t at = 0;
  while (t != nullptr && at < ReplyTable.Size && t[at] != 0) {
    const std::size_t length = t[at];
    if (at + length >= ReplyTable.Size) break;
    const std::string_view text(reinterpret_cast<const char*>(t + at + 1), length - 1);
    // The text may stand anywhere in the reply and the longest one wins, the earlier on a tie: a
    // reply holding both "RING" and "NO CARRIER" counts as NO CARRIER. The found flag lets an
    // entry with empty text match until a longer one does.
    if (upper.find(text) != std::string::npos && (!found || text.size() > best)) {
      found = true;
      best = text.size();
      kind = t[at + length];
      // No text longer than the reply can match, so the search can stop.
      if (best == upper.size()) break;
    }
    at += length + 1;
  }
  return kind;
}

uint8_t HayesDialer::LookUpNumericReply(uint8_t value, uint16_t& speed_bits) const {
  const uint8_t* t = NumericReplyTable.Data;
  speed_bits = 0;
  for (std::size_t at = 0; t != nullptr && at + 3 < NumericReplyTable.Size; at += 4) {
    // Only the first entry may hold result 0; after it a 0 ends the table.
    if (at > 0 && t[at] == 0) break;
    if (t[at] == value) {
      speed_bits = static_cast<uint16_t>((t[at + 1] << 8) | t[at + 2]);
      return t[at + 3];
    }
  }
  return reply_kind::kNotFound;
}

// OK, CONNECT and RING only set LastStatus, while the failures also go to the port's ReportError.
// VOICE and an unknown reply have no case of their own and count as unexpected.
void HayesDialer::SetReplyStatus(uint8_t kind) {
  ErrorCode status = 0;
  switch (kind) {
    case reply_kind::kOk: LastStatus = 0; return;
    case reply_kind::kConnect: LastStatus = ecode::kModemConnect; return;
    case reply_kind::kRing: LastStatus = ecode::kModemRing; return;
    case reply_kind::kNoCarrier: status = ecode::kModemNoCarrier; break;
    case reply_kind::kError: status = ecode::kModemError; break;
    case reply_kind::kNoDialtone: status = ecode::kModemNoDialtone; break;
    case reply_kind::kBusy: status = ecode::kModemBusy; break;
    case reply_kind::kNoAnswer: status = ecode::kModemNoAnswer; break;
    default:
      Port->ReportError(Reported(ecode::kModemUnexpected));
      // Set after the report, so the status left behind is the plain code.
      LastStatus = ecode::kModemUnexpected;
      return;
  }
  LastStatus = status;
  Port->ReportError(Reported(status));
}

// With the Hayes table, code 7 and param 0 give "ATH0"; the terminator is added later, in
// TransmitCommandText. A negative param adds nothing.
void HayesDialer::IssueCommand(uint16_t code, int16_t param) {
  LastStatus = 0;
  uint16_t flags = 0;
  String255 text;
  if (!FindCommand(code, flags, text)) {
    Port->ReportError(Reported(ecode::kNoModemCommand));
    return;
  }
  CommandFlags = flags;
  CommandText = text;
  if (CommandFlags & kPrefix) {
    CommandText = CommandPrefix.view();
    CommandText.Append(text);
  }
  if (param >= 0) CommandText.Append(std::to_string(param));
  RunCommand(CommandText);
}

void HayesDialer::RunCommand(std::string_view text) {
  LastStatus = 0;
  // The text may be CommandText itself, which the reply overwrites.
  const String255 command(text);
  // Input is cleared before sending, so that bytes left from earlier are not taken for this
  // command's reply.
  Port->ClearInput();
  TransmitCommandText(command);
  if (LastStatus != 0) return;
  if (WaitForResult) AwaitResult((CommandFlags & kLongWait) ? LongWait : ShortWait);
  // The flags hold for one command. A text passed straight to RunCommand afterwards gets no
  // terminator added and the short wait, so it must bring its own line end.
  CommandFlags = 0;
}

void HayesDialer::TransmitCommandText(std::string_view text) {
  LastStatus = 0;
  String255 command(text);
  // Waits CommandPause ticks before sending. A user abort during the pause leaves the command
  // unsent; another status from the wait is dropped.
  if (CommandPause != 0) {
    TickTimer pause;
    StartTimer(pause, CommandPause);
    while (!Port->WaitEnded(pause)) {
    }
    if (LastStatus == ecode::kUserAbort) {
      Port->ReportError(Reported(ecode::kUserAbort));
      return;
    }
    LastStatus = 0;
  }
  // A terminator already at the end of the text is not doubled.
  if ((CommandFlags & kTerminate) && !command.full() &&
      (command.empty() || static_cast<uint8_t>(command[command.size() - 1]) != CommandTerminator)) {
    command.push_back(static_cast<char>(CommandTerminator));
  }
  Port->WriteString(command);
}

void HayesDialer::DialNumber(std::string_view number) {
  LastStatus = 0;
  if (number.size() > NumberLimit) {
    Port->ReportError(Reported(ecode::kStringTooLong));
    return;
  }
  uint16_t flags = 0;
  String255 text;
  if (FindCommand(4, flags, text)) {
    CommandFlags = flags;
    CommandText = text;
  } else {
    Port->ReportError(Reported(ecode::kNoModemCommand));
  }
  // The prefix goes in whatever the flags say: with DialModifier "T" and number 123 the command is
  // "ATDT123".
  String255 command(CommandPrefix.view());
  command.Append(CommandText);
  command.Append(DialModifier);
  // The terminator must fit after it, or the modem never hears the end.
  if (!command.Append(number) || command.size() >= String255::kCapacity) {
    Port->ReportError(Reported(ecode::kStringTooLong));
    return;
  }
  CommandText = command;
  RunCommand(CommandText);
  if (BaseCode(LastStatus) == ecode::kUserAbort) {
    // A character from the computer makes a dialling modem abandon the call.
    Port->WriteChar(10);
    // Set again after the write, so the caller sees the abort whatever WriteChar did to
    // LastStatus.
    LastStatus = Reported(ecode::kUserAbort);
  }
}

void HayesDialer::AwaitResult(uint16_t timeout) {
  LastStatus = 0;
  LastReply.clear();
  LastNumericReply = -1;
  String255 reply;
  int16_t number = -1;
  ReadModemReply(reply, number, timeout);
  // A failed read ends here with its status kept, and nothing is classified.
  if (LastStatus != 0) return;
  uint8_t kind;
  if (ReplyWasVerbal) {
    reply.Truncate(kVerbalReplyLimit);
    kind = MatchReply(reply);
    if (kind == reply_kind::kConnect) {
      connect_speed_ = ParseConnectSpeed(reply, LineEnd, SpeedTerminator);
      // An empty indicator would be found in any reply, so it counts as none. The search respects
      // case, unlike the one in MatchReply.
      ErrorCorrected = !ErrorCorrectedIndicator.empty() &&
                       reply.view().find(ErrorCorrectedIndicator.view()) != std::string_view::npos;
    }
    LastReply = Trimmed(reply);
  } else {
    LastNumericReply = number;
    uint16_t speed_bits = 0;
    kind = LookUpNumericReply(static_cast<uint8_t>(number & 0xFF), speed_bits);
    if (kind == reply_kind::kConnect) {
      connect_speed_ = SpeedFromBits(speed_bits);
      ErrorCorrected = speed_bits & 1;
    }
  }
  SetReplyStatus(kind);
}

// Decides by the first waiting character: the prefix's first letter means an echo, a line end a
// verbal result, a digit a numeric one. For "ATH0", CR, CR, LF, "OK", CR, LF the echo goes first
// and the reply is "OK". The timeout applies to each wait separately, so the whole can take
// longer.
void HayesDialer::ReadModemReply(String255& reply, int16_t& number, uint16_t timeout) {
  reply.clear();
  number = -1;
  Port->WaitOutputSent(timeout);
  if (LastStatus != 0) return;
  const CharSet line_end = CharSet::Of({LineEnd});
  const CharSet line_feed = CharSet::Of({LineFeed});
  for (;;) {
    uint8_t c = 0;
    Port->PeekAheadWait(c, 1, timeout);
    if (LastStatus != 0) return;
    if (!CommandPrefix.empty() && c == static_cast<uint8_t>(CommandPrefix[0])) {
      // The modem echoes the command: skip the line.
      Port->ReadStringWait(CommandText, 0, line_end, timeout);
      if (LastStatus != 0) return;
      continue;
    }
    if (c == LineEnd) {
      ReplyWasVerbal = true;
      // The first read takes the empty line in front of the text.
      Port->ReadStringWait(CommandText, 0, line_feed, timeout);
      if (LastStatus != 0) return;
      Port->ReadStringWait(CommandText, 0, line_feed, timeout);
      if (LastStatus != 0) return;
      reply = Trimmed(CommandText);
      return;
    }
    if (c >= '0' && c <= '9') {
      ReplyWasVerbal = false;
      Port->ReadStringWait(CommandText, 0, line_end, timeout);
      if (LastStatus != 0) return;
      int16_t value = -1;
      // The value must fit 16 bits: 40000 is reported as unexpected and number stays -1.
      if (ParseDecimal(Trimmed(CommandText), value)) {
        number = value;
      } else {
        Port->ReportError(Reported(ecode::kModemUnexpected));
      }
      return;
    }
    Port->ReportError(Reported(ecode::kModemUnexpected));
    // Clearing the input must not wipe the outcome just reported.
    const ErrorCode status = LastStatus;
    Port->ClearInput();
    LastStatus = status;
    return;
  }
}

void HayesDialer::ExtensionA(uint16_t) {
  LastStatus = 0;
  Port->ReportError(Reported(ecode::kNoModemCommand));
}

void HayesDialer::ExtensionB(uint8_t mode) {
  LastStatus = 0;
  if (mode > 2) {
    Port->ReportError(Reported(ecode::kNoModemCommand));
    return;
  }
  // Modes 0 to 2 become codes 23 to 25. A table without them makes IssueCommand report
  // kNoModemCommand.
  IssueCommand(static_cast<uint16_t>(23 + mode), -1);
}

void HayesDialer::ExtensionC(bool on) { IssueCommand(on ? 26 : 27, -1); }

void HayesDialer::ExtensionD(uint16_t, uint16_t) {
  LastStatus = 0;
  Port->ReportError(Reported(ecode::kNoModemCommand));
}

void HayesDialer::ExtensionE() {
  LastStatus = 0;
  Port->ReportError(Reported(ecode::kNoModemCommand));
}

void HayesDialer::ExtensionF(int8_t value) { IssueCommand(22, value); }

void HayesDialer::UsePulseDialing() { IssueCommand(13, -1); }

void HayesDialer::UseToneDialing() { IssueCommand(17, -1); }

// Lowering DTR sends no command and ignores param; the line is not raised again here. The connect
// speed is forgotten either way, even when the command fails.
void HayesDialer::HangUp(int16_t param, bool by_dtr) {
  LastStatus = 0;
  if (by_dtr) {
    Port->ChangeDtr(false);
  } else {
    IssueCommand(7, param);
  }
  connect_speed_ = 0;
}

}  // namespace talvern
