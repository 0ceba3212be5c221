/*
 * Checks the way from hex text typed by the user to bytes on the line. The parser is tried alone
 * on a table of good and bad texts, then the whole command runs on scripted keys against a test
 * port. Keys are queued before each HexSendCommand call, and TakeOutput then shows what that call
 * sent.
 */
#include "app/hex_send_command.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/command_keys.h"
#include "app_fixture.h"

namespace talvern::apptest {
namespace {

TEST(HexBytesTest, PairsOfDigitsWithOrWithoutGaps) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: an error
  };
  // A gap may separate pairs but not split one, so "1 b" fails although "1b 5b" passes.
  const Case cases[] = {
      {"1b 5b 41", "\x1b[A"}, {"1B5B41", "\x1b[A"},     {"0x1b,0x5b, 0x41", "\x1b[A"},
      {"  ff\t00 ", "\xff"},  {"1b 5", nullptr},         {"1g", nullptr},
      {"", nullptr},          {"   ", nullptr},          {"0x", nullptr},
      {"1 b", nullptr},
  };
  for (const Case& c : cases) {
    std::string bytes, error;
    const bool ok = ParseHexBytes(c.text, bytes, error);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
    } else {
      ASSERT_TRUE(ok) << c.text << ": " << error;
      // The "ff 00" case expects a zero byte, where strlen would stop at 1; length 2 takes in the
      // literal's own closing NUL.
      EXPECT_EQ(bytes, std::string(c.bytes, c.text == std::string("  ff\t00 ") ? 2 : std::strlen(c.bytes))) << c.text;
    }
  }
}

class HexSendTest : public AppTest {
 protected:
  void SetUp() override { OpenDefaults(); }
};

TEST_F(HexSendTest, TheBytesGoOutWholeAndTheLastAreOfferedAgain) {
  Port().answer_ok = false;
  Type("1b 5b 41\r");
  HexSendCommand();
  EXPECT_EQ(Port().TakeOutput(), "\x1b[A");
  EXPECT_TRUE(keys_.EverShown("Hex bytes to send: "));
  Type("\r");  // the same again
  HexSendCommand();
  EXPECT_EQ(Port().TakeOutput(), "\x1b[A");
  Type("zz\r");
  Type("x");  // the error's key
  HexSendCommand();
  EXPECT_EQ(Port().TakeOutput(), "");
  EXPECT_TRUE(keys_.EverShown("Not a pair of hex digits at \"zz\""));
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

}  // namespace
}  // namespace talvern::apptest
