/*
 * Exercises the modem's command path in pieces: AtLineReader turns raw bytes into command bodies,
 * ExecuteAtCommand applies a body to a ModemSettings and returns an outcome, and FormatResult and
 * FormatInfo word the reply. The settings tie the pieces together, since commands change them and
 * the formatters read them. Several tests keep one settings object or reader throughout, so their
 * steps depend on the order they stand in.
 */
#include "platform/vmodem/at_command_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvern::platform {
namespace {

// What a command line leaves behind: a few settings and the outcome.
struct Effect {
  // The text after the AT prefix, without the closing CR.
  std::string body;
  bool error;
  AtAction action;
  // What is left after D, an optional tone or pulse letter and blanks. The t of "dt localhost" is
  // such a letter, but that of "Dtest.example.org" belongs to the host name.
  std::string number;
  bool hang_up;
};

TEST(AtCommandParser, ActionsAndErrors) {
  const Effect cases[] = {
      {"", false, AtAction::kNone, "", false},
      {"E0V0Q0X4", false, AtAction::kNone, "", false},
      {"H", false, AtAction::kNone, "", true},
      {"H0", false, AtAction::kNone, "", true},
      {"H1", false, AtAction::kNone, "", false},
      {"H2", true, AtAction::kNone, "", false},
      {"O", false, AtAction::kOnline, "", false},
      {"A", false, AtAction::kAnswer, "", false},
      {"Z", false, AtAction::kReset, "", false},
      {"DT127.0.0.1:2323", false, AtAction::kDial, "127.0.0.1:2323", false},
      {"DP 555-1234", false, AtAction::kDial, "555-1234", false},
      {"D bbs.example.org:23", false, AtAction::kDial, "bbs.example.org:23", false},
      {"DTbbs.example.org", false, AtAction::kDial, "bbs.example.org", false},
      {"Dtest.example.org", false, AtAction::kDial, "test.example.org", false},
      {"dt localhost", false, AtAction::kDial, "localhost", false},
      {"DTtelnet:host:2323", false, AtAction::kDial, "telnet:host:2323", false},
      {"Dtelnet:host", false, AtAction::kDial, "telnet:host", false},
      {"HDT1.2.3.4", false, AtAction::kDial, "1.2.3.4", true},
      {"D", true, AtAction::kDial, "", false},
      {"DT", true, AtAction::kDial, "", false},
      {"X5", true, AtAction::kNone, "", false},
      {"E2", true, AtAction::kNone, "", false},
      {"S7=256", true, AtAction::kNone, "", false},
      {"S40=1", true, AtAction::kNone, "", false},
      {"&C2", true, AtAction::kNone, "", false},
      {"&D4", true, AtAction::kNone, "", false},
      {"&", true, AtAction::kNone, "", false},
      {"&Q", true, AtAction::kNone, "", false},
      {"J", true, AtAction::kNone, "", false},
      {"E99999999999999999999", true, AtAction::kNone, "", false},
      {"L2M1&K3&W", false, AtAction::kNone, "", false},
  };
  for (const Effect& c : cases) {
    // Fresh defaults for each case, so no setting leaks into the next one.
    ModemSettings s = ModemSettings::Defaults();
    const AtOutcome out = ExecuteAtCommand(c.body, s);
    EXPECT_EQ(out.error, c.error) << c.body;
    // After an error the action and number are not compared, so those columns carry no promise in
    // the error rows; hang_up is checked either way.
    if (!c.error) {
      EXPECT_EQ(out.action, c.action) << c.body;
      EXPECT_EQ(out.dial_number, c.number) << c.body;
    }
    EXPECT_EQ(out.hang_up, c.hang_up) << c.body;
  }
}

TEST(AtCommandParser, SettingsCommands) {
  ModemSettings s = ModemSettings::Defaults();
  EXPECT_TRUE(s.echo);
  EXPECT_TRUE(s.verbal);
  EXPECT_EQ(s.dcd_mode, 1);
  EXPECT_EQ(s.dtr_mode, 2);
  EXPECT_EQ(s.s[sreg::kCarrierWait], 30);
  EXPECT_EQ(s.s[sreg::kGuardTime], 50);
  EXPECT_EQ(s.s[sreg::kEscapeChar], '+');

  // Blanks between commands are skipped, and P stands alone as a command here, outside a dial
  // string.
  EXPECT_FALSE(ExecuteAtCommand("E0 V0 Q1 X2 &C0 &D0 P S0=3 S12=10", s).error);
  EXPECT_FALSE(s.echo);
  EXPECT_FALSE(s.verbal);
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(s.result_level, 2);
  EXPECT_EQ(s.dcd_mode, 0);
  EXPECT_EQ(s.dtr_mode, 0);
  EXPECT_TRUE(s.pulse);
  EXPECT_EQ(s.s[0], 3);
  EXPECT_EQ(s.s[12], 10);

  EXPECT_FALSE(ExecuteAtCommand("t", s).error);
  EXPECT_FALSE(s.pulse);
  EXPECT_FALSE(ExecuteAtCommand("e1v1q0&c1&d2", s).error);
  EXPECT_TRUE(s.echo && s.verbal && !s.quiet);

  // A faulty command stops the line; what came before it stays.
  EXPECT_TRUE(ExecuteAtCommand("E0J E1", s).error);
  // Had the line gone on past J, E1 would have turned echo on again.
  EXPECT_FALSE(s.echo);

  // Z restores the defaults in s itself besides returning kReset: echo was off and S0 held 3
  // before this call.
  EXPECT_EQ(ExecuteAtCommand("Z", s).action, AtAction::kReset);
  EXPECT_TRUE(s.echo);
  EXPECT_EQ(s.s[0], 0);
}

TEST(AtCommandParser, RegistersAndInformation) {
  ModemSettings s = ModemSettings::Defaults();
  AtOutcome out = ExecuteAtCommand("S7=45S7?S2?", s);
  EXPECT_FALSE(out.error);
  // Commands run left to right, so S7? already sees 45. Values are padded to three digits, and 43
  // is the character code of '+'.
  EXPECT_EQ(out.info, (std::vector<std::string>{"045", "043"}));
  EXPECT_EQ(s.s[7], 45);
  // S alone selects the register the next = or ? uses.
  out = ExecuteAtCommand("S9 S=12 S?", s);
  EXPECT_EQ(s.s[9], 12);
  EXPECT_EQ(out.info, (std::vector<std::string>{"012"}));
  out = ExecuteAtCommand("I", s);
  ASSERT_EQ(out.info.size(), 1u);
  EXPECT_NE(out.info[0].find("TALVERN"), std::string::npos);
}

TEST(AtCommandParser, ResultWording) {
  ModemSettings s = ModemSettings::Defaults();
  struct Case {
    ModemResult result;
    // The X level. It decides which results are told apart: busy is reported as such at X4 but
    // becomes NO CARRIER at X2.
    uint8_t x;
    bool verbal;
    std::string bytes;
  };
  // Verbal replies have CR LF on both sides, numeric ones end in a bare CR. At X0 a connect loses
  // its rate, giving code 1 instead of 10 for 2400.
  const Case cases[] = {
      {ModemResult::kOk, 4, true, "\r\nOK\r\n"},
      {ModemResult::kOk, 4, false, "0\r"},
      {ModemResult::kConnect, 4, true, "\r\nCONNECT 2400\r\n"},
      {ModemResult::kConnect, 4, false, "10\r"},
      {ModemResult::kConnect, 0, true, "\r\nCONNECT\r\n"},
      {ModemResult::kConnect, 0, false, "1\r"},
      {ModemResult::kRing, 4, true, "\r\nRING\r\n"},
      {ModemResult::kNoCarrier, 4, false, "3\r"},
      {ModemResult::kError, 4, true, "\r\nERROR\r\n"},
      {ModemResult::kBusy, 4, true, "\r\nBUSY\r\n"},
      {ModemResult::kBusy, 4, false, "7\r"},
      {ModemResult::kBusy, 2, true, "\r\nNO CARRIER\r\n"},
      {ModemResult::kNoDialtone, 4, true, "\r\nNO DIALTONE\r\n"},
      {ModemResult::kNoDialtone, 3, false, "3\r"},
      {ModemResult::kNoAnswer, 4, true, "\r\nNO ANSWER\r\n"},
      {ModemResult::kNoAnswer, 0, false, "3\r"},
  };
  for (const Case& c : cases) {
    s.result_level = c.x;
    s.verbal = c.verbal;
    EXPECT_EQ(FormatResult(c.result, 2400, s), c.bytes) << static_cast<int>(c.result) << " X" << int(c.x);
  }
  s.verbal = true;
  s.result_level = 4;
  EXPECT_EQ(FormatResult(ModemResult::kConnect, 9600, s), "\r\nCONNECT 9600\r\n");
  s.verbal = false;
  // Numeric connect codes do not rise in step with the rate: 600 gives 9, 1200 gives 5 and 2400
  // gives 10.
  EXPECT_EQ(FormatResult(ModemResult::kConnect, 1200, s), "5\r");
  EXPECT_EQ(FormatResult(ModemResult::kConnect, 600, s), "9\r");
  // With verbal off, information text still ends in CR LF, unlike a result code.
  EXPECT_EQ(FormatInfo("045", s), "045\r\n");
  s.quiet = true;
  EXPECT_EQ(FormatResult(ModemResult::kOk, 2400, s), "");
}

TEST(AtLineReader, CollectsLinesAndRepeats) {
  const ModemSettings s = ModemSettings::Defaults();
  AtLineReader reader;
  std::vector<std::string> lines;
  auto feed = [&](std::string_view bytes) {
    for (char c : bytes) {
      // Feed returns true on the byte that completes a command; the body is copied out before the
      // next byte goes in.
      if (reader.Feed(static_cast<uint8_t>(c), s)) lines.emplace_back(reader.body());
    }
  };
  feed("noise +++ ATE0\r");
  feed("at s0=1\r");
  // Extra A's do not spoil the prefix: the last one pairs with the T, leaving "Z".
  feed("AAATZ\r");
  // The two backspaces remove X and then D, so the body is built again as "D5".
  feed("ATDX\b\bD5\r");  // backspace rubs out a character
  // A/ repeats the previous body as soon as the slash arrives, with no CR, hence the second "D5"
  // below.
  feed("A/");
  // The LF before the CR is dropped and does not become part of the body.
  feed("ATH\n\r");
  feed("\r");  // a bare CR is no command
  EXPECT_EQ(lines, (std::vector<std::string>{"E0", " s0=1", "Z", "D5", "D5", "H"}));

  // The overflow mark stays after the line has ended, so the caller can ask for it, and is gone
  // once the next command has been read.
  feed("AT" + std::string(300, 'E') + "\r");
  EXPECT_TRUE(reader.overflowed());
  feed("AT\r");
  EXPECT_FALSE(reader.overflowed());
  // AT alone does count as a command, with an empty body.
  EXPECT_EQ(lines.back(), "");
}

}  // namespace
}  // namespace talvern::platform
