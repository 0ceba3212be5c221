/*
 * Runs the dialer against a simulated modem on a memory port, under a virtual clock, and checks
 * the bytes sent, the status left in LastStatus, the codes reported and the ticks spent. The
 * port's write callback plays the modem: when a carriage return arrives it feeds back the echo, if
 * on, and then reply_, which the dialer reads and classifies. A test therefore sets reply_ and
 * echo_ before issuing its command. Further tests check the built-in command and reply tables byte
 * by byte, the limits of damaged tables, and the speed parsing.
 */
#include "modem/hayes_dialer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/virtual_tick_source.h"
#include "testing/memory_port.h"

namespace talvern {
namespace {

using platform::ScopedTickSource;
using platform::VirtualTickSource;
using testing::MemoryPort;

// Kept outside the fixture because the handler is a free function without access to it; SetUp
// empties it for each test.
std::vector<ErrorCode> reported;
void RecordReports(CommPort&, ErrorCode& code) { reported.push_back(code); }

// Polled through the installed abort function, so a test can raise it before a command or from the
// clock's idle step while one is waiting.
bool abort_now = false;
bool AbortWhenAsked() { return abort_now; }

// A modem at the end of a memory port: once a command line ends (or a
// command that has no terminator is complete) it answers with `reply_`.
class HayesDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reported.clear();
    abort_now = false;
    port_.InstallErrorHandler(RecordReports);
    port_.InstallAbortFunction(AbortWhenAsked);
    port_.OnWrite([this](uint8_t c) {
      // Remembers the first byte only, so waits are measured from the start of sending and leave
      // out the pause before it.
      if (first_write_tick_ < 0) first_write_tick_ = clock_.Ticks();
      line_.push_back(static_cast<char>(c));
      // Only a carriage return brings an answer. Commands sent without one, such as "+++", get
      // neither echo nor reply, and their bytes stay in line_ ahead of the next command.
      if (c == 13) {
        if (echo_) port_.Feed(line_);
        port_.Feed(reply_);
        line_.clear();
      }
    });
  }

  // Has to come before scope_, which is built from it. Time starts at 1000, the base of the tick
  // numbers in the tests.
  VirtualTickSource clock_{1000};
  ScopedTickSource scope_{clock_};
  MemoryPort port_;
  HayesDialer modem_{&port_};
  std::string line_;
  // Left empty, the modem echoes but gives no result, which is how the timeout tests get theirs.
  std::string reply_;
  bool echo_ = true;
  int32_t first_write_tick_ = -1;
};

// The echo comes back but no result does, so the command ends with 12923 once the short wait is
// over. The echo by itself must not pass for an answer.
TEST_F(HayesDialerTest, HangUpCommandPausesThenWaitsShortWait) {
  modem_.IssueCommand(7, 0);
  EXPECT_EQ(port_.TakeOutput(), "ATH0\r");
  // A 2-tick timer runs out on the first tick after its expiry.
  EXPECT_EQ(first_write_tick_, 1003);
  EXPECT_EQ(LastStatus, 12923);
  EXPECT_GE(clock_.Ticks() - first_write_tick_, 182);
  EXPECT_LE(clock_.Ticks() - first_write_tick_, 190);
}

// A parameter of -1 means none, while other values are written in decimal right after the command.
// "+++" and "A/" go out bare, without the AT prefix or the carriage return.
TEST_F(HayesDialerTest, CommandBytesFollowTheTable) {
  struct Case {
    uint16_t code;
    int16_t param;
    std::string bytes;
  };
  const Case cases[] = {
      {21, -1, "+++"},  {2, -1, "A/"},   {13, -1, "ATP\r"}, {17, -1, "ATT\r"},
      {11, 7, "ATS7\r"}, {20, 2, "AT&D2\r"}, {7, 12345, "ATH12345\r"}, {1, -1, "ATA\r"},
  };
  modem_.WaitForResult = false;
  for (const Case& c : cases) {
    modem_.IssueCommand(c.code, c.param);
    EXPECT_EQ(LastStatus, 0) << c.bytes;
    EXPECT_EQ(port_.TakeOutput(), c.bytes);
    // The flags belong to one command; left set, they would shape the next one.
    EXPECT_EQ(modem_.CommandFlags, 0);
  }
}

TEST_F(HayesDialerTest, UnregisteredCodesAndExtensionsReport12931AndSendNothing) {
  // Code 21 is the last in the built-in table, so 22 is the first one not found.
  modem_.IssueCommand(22, -1);
  EXPECT_EQ(LastStatus, 12931);
  modem_.ExtensionA(1);
  EXPECT_EQ(LastStatus, 12931);
  for (uint8_t mode : {0, 1, 2, 3}) {
    modem_.ExtensionB(mode);
    EXPECT_EQ(LastStatus, 12931);
  }
  modem_.ExtensionC(true);
  EXPECT_EQ(LastStatus, 12931);
  modem_.ExtensionC(false);
  EXPECT_EQ(LastStatus, 12931);
  modem_.ExtensionD(1, 2);
  EXPECT_EQ(LastStatus, 12931);
  modem_.ExtensionE();
  EXPECT_EQ(LastStatus, 12931);
  modem_.ExtensionF(5);
  EXPECT_EQ(LastStatus, 12931);
  // One report for each call: the unknown code, one each for A, D, E and F, four for B and two for
  // C.
  EXPECT_EQ(reported.size(), 11u);
  EXPECT_EQ(port_.TakeOutput(), "");
}

// A number is sent whole or not at all: cut, it dials the wrong place.
TEST_F(HayesDialerTest, DialLengthsUpToTheModemsLimitGoOutWholeLongerOnesAreRefused) {
  struct Case {
    std::size_t limit;
    std::size_t length;
    bool sent;
  };
  // Two limits apply. NumberLimit bounds the number itself, so 20 digits pass at a limit of 20 and
  // 21 do not. The whole command must also fit 255 bytes: "ATD", 251 digits and the carriage
  // return make exactly 255, so 252 digits are refused although the limit is 255.
  for (const Case& c : std::vector<Case>{{20, 20, true}, {20, 21, false}, {20, 25, false}, {80, 63, true},
                                        {80, 80, true}, {80, 81, false}, {255, 251, true}, {255, 252, false}}) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.length));
    reported.clear();
    reply_ = "\r\nOK\r\n";
    modem_.NumberLimit = c.limit;
    const std::string number(c.length, '7');
    modem_.DialNumber(number);
    if (c.sent) {
      EXPECT_EQ(port_.TakeOutput(), "ATD" + number + "\r");
      EXPECT_EQ(LastStatus, 0);
    } else {
      EXPECT_EQ(port_.TakeOutput(), "");
      EXPECT_EQ(LastStatus, 12925);
      EXPECT_EQ(reported, std::vector<ErrorCode>{12925});
    }
  }
}

// The modifier goes between "ATD" and the number. Dialling waits far longer for a result than
// other commands do, 1092 ticks at least against 182 for the hang-up.
TEST_F(HayesDialerTest, DialWaitsLongWait) {
  modem_.DialModifier = "T";
  modem_.DialNumber("12345678901234567890");
  EXPECT_EQ(port_.TakeOutput(), "ATDT12345678901234567890\r");
  EXPECT_EQ(LastStatus, 12923);
  EXPECT_GE(clock_.Ticks() - first_write_tick_, 1092);
  EXPECT_LE(clock_.Ticks() - first_write_tick_, 1100);
}

TEST_F(HayesDialerTest, DialSkipsTheEchoAndReadsConnectSpeed) {
  reply_ = "\r\nCONNECT 2400\r\n";
  modem_.DialNumber("5551234");
  EXPECT_EQ(port_.TakeOutput(), "ATD5551234\r");
  EXPECT_EQ(LastStatus, 9941);
  EXPECT_EQ(modem_.ConnectSpeed(), 2400);
  EXPECT_EQ(modem_.LastReply.view(), "CONNECT 2400");
  EXPECT_TRUE(modem_.ReplyWasVerbal);
  EXPECT_TRUE(reported.empty());

  reply_ = "\r\nOK\r\n";
  // An OK to the hang-up also clears the speed kept from the last connection.
  modem_.HangUp(-1, false);
  EXPECT_EQ(port_.TakeOutput(), "ATH\r");
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(modem_.ConnectSpeed(), 0);
}

TEST_F(HayesDialerTest, VerbalResultsAreClassified) {
  struct Case {
    std::string text;
    ErrorCode status;
    // A speed of -1 means that it is not checked for this reply.
    int32_t speed;
    size_t reports;
  };
  // An entry matches anywhere in the reply and in either case, so RINGING is found by RING and NO
  // DIALTONE by NO DIAL. The speed must be a number that ends at the line's end or at '/':
  // "9600/ARQ" gives 9600, but "9600 LAPM" gives 0. A reply that matches no entry gets 9940, as
  // VOICE does.
  const Case cases[] = {
      {"OK", 0, -1, 0},
      {"CONNECT", 9941, 0, 0},
      {"CONNECT 9600/ARQ", 9941, 9600, 0},
      {"connect 1200", 9941, 1200, 0},
      {"CONNECT 9600 LAPM", 9941, 0, 0},
      {"CONNECT 99999999999", 9941, 0, 0},  // overflowing speed
      {"RINGING", 9942, -1, 0},
      {"NO CARRIER", 19943, -1, 1},
      {"ERROR", 19950, -1, 1},
      {"NO DIALTONE", 19944, -1, 1},
      {"NO TONE", 19944, -1, 1},
      {"BUSY", 19945, -1, 1},
      {"NO ANSWER", 19947, -1, 1},
      {"ERROR NO ANSWER", 19947, -1, 1},  // the longest match, not the first
      {"BUSY RING", 19945, -1, 1},        // a tie goes to the earlier entry
      {"VOICE", 9940, -1, 1},
      {"HELLO", 9940, -1, 1},
  };
  for (const Case& c : cases) {
    reported.clear();
    // Runs after reported is cleared, so a report made by the hang-up itself would upset the count
    // below.
    modem_.HangUp(-1, true);  // clears the speed
    reply_ = "\r\n" + c.text + "\r\n";
    modem_.DialNumber("1");
    EXPECT_EQ(LastStatus, c.status) << c.text;
    if (c.speed >= 0) {
      EXPECT_EQ(modem_.ConnectSpeed(), c.speed) << c.text;
    }
    EXPECT_EQ(reported.size(), c.reports) << c.text;
    EXPECT_EQ(modem_.LastReply.view(), c.text);
  }
}

TEST_F(HayesDialerTest, NumericResultsAreClassified) {
  struct Case {
    std::string text;
    ErrorCode status;
    int32_t speed;
    int16_t number;
  };
  // Results 5 and 10 carry their speed in the table's speed bits. Result 12 has no entry and ends
  // as 9940, like 9. Text that is no number or is too large gives 19940 and leaves -1 as the
  // number.
  const Case cases[] = {
      {"0", 0, -1, 0},         {"1", 9941, 0, 1},      {"5", 9941, 1200, 5},
      {"10", 9941, 2400, 10},  {"3", 19943, -1, 3},    {"7", 19945, -1, 7},
      {"9", 9940, -1, 9},      {"12", 9940, -1, 12},   {"255", 0, -1, 255},
      {"99999", 19940, -1, -1},  // overflowing result
      {"1X", 19940, -1, -1},
  };
  // The numeric reply has no line break in front, so its first digit is the first character the
  // dialer reads.
  echo_ = false;
  for (const Case& c : cases) {
    reported.clear();
    modem_.HangUp(-1, true);
    reply_ = c.text + "\r";
    modem_.DialNumber("1");
    EXPECT_EQ(LastStatus, c.status) << c.text;
    if (c.speed >= 0) {
      EXPECT_EQ(modem_.ConnectSpeed(), c.speed) << c.text;
    }
    EXPECT_EQ(modem_.LastNumericReply, c.number) << c.text;
    EXPECT_FALSE(modem_.ReplyWasVerbal);
    // The handler receives the code with 10000 added, while LastStatus keeps the base value.
    if (c.status == 9940) {
      ASSERT_EQ(reported.size(), 1u) << c.text;
      EXPECT_EQ(reported[0], 19940);
    }
  }
}

// The second dial shows that the flag is decided anew for each connection: without "ARQ" in the
// reply it goes back to false.
TEST_F(HayesDialerTest, ErrorCorrectionFromIndicatorOrSpeedBit) {
  modem_.ErrorCorrectedIndicator = "ARQ";
  reply_ = "\r\nCONNECT 9600/ARQ\r\n";
  modem_.DialNumber("1");
  EXPECT_TRUE(modem_.ErrorCorrected);
  reply_ = "\r\nCONNECT 9600\r\n";
  modem_.DialNumber("1");
  EXPECT_FALSE(modem_.ErrorCorrected);
}

// The same reply gives 19945 when no transfer is active; during one the 10000 is not added.
TEST_F(HayesDialerTest, BusyDuringATransferKeepsTheBaseCode) {
  port_.SetTransferActive(true);
  reply_ = "\r\nBUSY\r\n";
  modem_.DialNumber("1");
  EXPECT_EQ(LastStatus, 9945);
}

// A '+' starts neither a line break nor a numeric result. The dialer gives up at once and drops
// the rest, so that "more" is not taken as the answer to a later command.
TEST_F(HayesDialerTest, UnexpectedFirstCharacterClearsTheInput) {
  echo_ = false;
  reply_ = "+CME ERROR\r\nmore\r\n";
  modem_.DialNumber("1");
  EXPECT_EQ(LastStatus, 19940);
  EXPECT_EQ(reported, std::vector<ErrorCode>{19940});
  EXPECT_EQ(port_.InputCount(), 0);
}

TEST_F(HayesDialerTest, AbortWhileDiallingSendsOneLineFeed) {
  // The step replaces the clock's idle behaviour, so it must advance the time itself. The abort
  // comes after tick 1100, when the command has long been sent and the dialer is waiting for the
  // result.
  clock_.SetIdleStep([](VirtualTickSource& clock) {
    clock.Advance(1);
    if (clock.Ticks() > 1100) abort_now = true;
  });
  modem_.DialNumber("5551234");
  EXPECT_EQ(LastStatus, 12926);
  // The carriage return ends the command; the line feed after it is the one byte the abort sends.
  EXPECT_EQ(port_.TakeOutput(), "ATD5551234\r\n");
}

// The abort function is polled during the pause before the first byte as well, so the command is
// dropped before anything reaches the modem.
TEST_F(HayesDialerTest, AbortDuringThePauseSendsNothing) {
  abort_now = true;
  modem_.IssueCommand(7, -1);
  EXPECT_EQ(LastStatus, 12926);
  EXPECT_EQ(port_.TakeOutput(), "");
}

// The flag asks for a carriage return, but text that already ends in one gets no second. A text of
// 255 bytes goes out unchanged, without a terminator.
TEST_F(HayesDialerTest, TerminatorIsNotDoubled) {
  modem_.WaitForResult = false;
  modem_.CommandFlags = command_flag::kTerminate;
  modem_.TransmitCommandText("ATZ\r");
  EXPECT_EQ(port_.TakeOutput(), "ATZ\r");
  modem_.TransmitCommandText(std::string(255, 'x'));
  EXPECT_EQ(port_.TakeOutput(), std::string(255, 'x'));
}

TEST_F(HayesDialerTest, DamagedTablesEndTheWalkAtTheirSize) {
  // No terminator anywhere; each table walk must stop at its size (ASan
  // catches a read past the heap block).
  std::vector<uint8_t> commands(110, 3);
  std::vector<uint8_t> replies(120, 0x7F);
  std::vector<uint8_t> numeric(60, 7);
  modem_.CommandTable = {commands.data(), 110};
  modem_.ReplyTable = {replies.data(), 120};
  modem_.NumericReplyTable = {numeric.data(), 60};
  modem_.IssueCommand(7, -1);
  EXPECT_EQ(LastStatus, 12931);
  modem_.CommandText.clear();
  reply_ = "\r\nCONNECT\r\n";
  modem_.DialNumber("1");  // code 4 missing: "AT" + number
  // The carriage return is asked for by the table entry too, so without the entry none is sent.
  EXPECT_EQ(port_.TakeOutput(), "AT1");
  // Set again before each RunCommand, because a finished command leaves the flags at 0.
  modem_.CommandFlags = command_flag::kTerminate;
  modem_.RunCommand("ATD1");
  EXPECT_EQ(LastStatus, 9940);
  echo_ = false;
  // Each four-byte entry of sevens reads as number 7 with result 7. So 5 finds nothing in the 15
  // entries and gives 9940, while 7 is found and reads as busy.
  reply_ = "5\r";
  modem_.CommandFlags = command_flag::kTerminate;
  modem_.RunCommand("ATD1");
  EXPECT_EQ(LastStatus, 9940);
  reply_ = "7\r";
  modem_.CommandFlags = command_flag::kTerminate;
  modem_.RunCommand("ATD1");
  EXPECT_EQ(LastStatus, 19945);
}

TEST(HayesTables, BuiltInTablesHaveTheirSizesAndFollowTheirNames) {
  const ModemTable commands = HayesCommandTable();
  const ModemTable replies = HayesReplyTable();
  const ModemTable numeric = HayesNumericReplyTable();
  EXPECT_EQ(commands.Size, 110);
  EXPECT_EQ(replies.Size, 120);
  EXPECT_EQ(numeric.Size, 60);
  // Each table's name lies directly in front of its data, so the check reads backwards from Data
  // by the length of the name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(commands.Data) - 14, 14), "hayes commands");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(replies.Data) - 15, 15), "hayes responses");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(numeric.Data) - 11, 11), "hayes codes");
  // Every byte, padded with zeros to the table's size.
  auto padded = [](std::vector<uint8_t> bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
  };
  // An entry is a length, flags, the command text and its code, the length counting all that
  // follows it. "+++" has 1 + 3 + 1 = 5. A zero length ends the table.
  const std::vector<uint8_t> command_bytes = {
      3, 7, 'A', 1,   4, 0, 'A', '/', 2,  3, 3, 'C', 3,   3, 7, 'D', 4,   3, 3, 'E', 5,   3, 3, 'F', 6,
      3, 3, 'H', 7,   3, 3, 'M', 8,       3, 3, 'O', 9,   3, 3, 'Q', 10,  3, 3, 'S', 11,  3, 3, 'S', 12,
      3, 3, 'P', 13,  3, 3, 'V', 14,      3, 3, 'X', 15,  3, 3, 'Z', 16,  3, 3, 'T', 17,  3, 3, 'L', 18,
      4, 3, '&', 'C', 19,  4, 3, '&', 'D', 20,  5, 0, '+', '+', '+', 21,  0};
  // Here the length covers the text and the result code, 7 + 1 = 8 for CONNECT. The order matters,
  // since the earlier of two equally long matches wins.
  const std::vector<uint8_t> reply_bytes = {
      8, 'C', 'O', 'N', 'N', 'E', 'C', 'T', 1,  11, 'N', 'O', ' ', 'C', 'A', 'R', 'R', 'I', 'E', 'R', 3,
      6, 'E', 'R', 'R', 'O', 'R', 4,  8, 'N', 'O', ' ', 'D', 'I', 'A', 'L', 6,  8, 'N', 'O', ' ', 'T', 'O', 'N', 'E', 6,
      5, 'B', 'U', 'S', 'Y', 7,  10, 'N', 'O', ' ', 'A', 'N', 'S', 'W', 'E', 'R', 8,  6, 'V', 'O', 'I', 'C', 'E', 9,
      5, 'R', 'I', 'N', 'G', 2,  3, 'O', 'K', 0,  0};
  // Entries have a fixed four bytes, with the number first, the speed bits third and the result
  // last: 10 has 0x10, which is 2400, and result 1.
  const std::vector<uint8_t> numeric_bytes = {
      0, 0, 0, 0,  1, 0, 2, 1,  2, 0, 0, 2,  3, 0, 0, 3,  4, 0, 0, 4,  5, 0, 8, 1,
      6, 0, 0, 6,  7, 0, 0, 7,  8, 0, 0, 8,  9, 0, 0, 99,  10, 0, 0x10, 1,  255, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(commands.Data, commands.Data + 110), padded(command_bytes, 110));
  EXPECT_EQ(std::vector<uint8_t>(replies.Data, replies.Data + 120), padded(reply_bytes, 120));
  EXPECT_EQ(std::vector<uint8_t>(numeric.Data, numeric.Data + 60), padded(numeric_bytes, 60));
}

// Bits that name no speed, like 0x0006, give 0. In a connect line the number ends at the
// terminator, 13 here, or at the separator '/'. The largest 32-bit value still passes; one more, a
// negative number or a line without CONNECT gives 0.
TEST(HayesSpeed, SpeedBitsAndConnectLines) {
  EXPECT_EQ(SpeedFromBits(0x0011), 2400);
  EXPECT_EQ(SpeedFromBits(0x0200), 14400);
  EXPECT_EQ(SpeedFromBits(0x0006), 0);
  EXPECT_EQ(ParseConnectSpeed("CONNECT 2400", 13, '/'), 2400);
  EXPECT_EQ(ParseConnectSpeed("CONNECT 4800\r junk", 13, '/'), 4800);
  EXPECT_EQ(ParseConnectSpeed("CONNECT 2147483647", 13, '/'), 2147483647);
  EXPECT_EQ(ParseConnectSpeed("CONNECT 2147483648", 13, '/'), 0);
  EXPECT_EQ(ParseConnectSpeed("CONNECT -5", 13, '/'), 0);
  EXPECT_EQ(ParseConnectSpeed("NO CARRIER", 13, '/'), 0);
}

}  // namespace
}  // namespace talvern
