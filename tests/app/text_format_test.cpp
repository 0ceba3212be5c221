/*
 * Pins down the text helpers for alignment, times, dates and numbers with fixed inputs, mostly at
 * the edges where they pad, cut or wrap. Each test stands alone and shares no state with the
 * others.
 */
#include "app/text_format.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern {
namespace {

TEST(TextFormat, CentreRightAlignAndPad) {
  const std::string text36(36, 'c');
  EXPECT_EQ(Centre(text36, 80).str(), std::string(22, ' ') + text36 + std::string(22, ' '));
  const std::string text37(37, 'c');
  // 80 - 37 leaves 43 spaces. The odd one goes on the left, giving 22 and 21.
  EXPECT_EQ(Centre(text37, 80).str(), std::string(22, ' ') + text37 + std::string(21, ' '));
  std::string text90;
  for (int i = 0; i < 90; ++i) text90.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(Centre(text90, 80).str(), text90.substr(0, 80));
  EXPECT_EQ(Centre(" ", 80).str(), std::string(80, ' '));
  EXPECT_EQ(Centre("", 4).str(), "    ");

  // Unlike Centre and PadTo, RightAlign does not cut text that is too long.
  EXPECT_EQ(RightAlign("123456789", 8).str(), "123456789");
  EXPECT_EQ(RightAlign("42", 6).str(), "    42");
  EXPECT_EQ(RightAlign("abc", 3).str(), "abc");

  EXPECT_EQ(PadTo("ab", 5).str(), "ab   ");
  EXPECT_EQ(PadTo("abcdef", 3).str(), "abc");
  EXPECT_EQ(PadTo("abc", 0).str(), "");
}

TEST(TextFormat, MinutesAndSeconds) {
  const struct {
    int32_t seconds;
    // Minutes do not roll over into hours: 360000 / 60 stays 6000.
    const char* text;
  } cases[] = {{0, "0:00"}, {59, "0:59"}, {60, "1:00"}, {75, "1:15"}, {605, "10:05"}, {360000, "6000:00"}};
  for (const auto& c : cases) EXPECT_EQ(FormatMinSec(c.seconds).str(), c.text) << c.seconds;
}

TEST(TextFormat, DatePictures) {
  EXPECT_EQ(FormatDatePicture(1994, 3, 5).str(), "03/05/94");
  EXPECT_EQ(FormatDatePicture(2007, 12, 31).str(), "12/31/07");
  EXPECT_EQ(FormatTimePicture(9, 7).str(), "09:07");
  EXPECT_EQ(FormatTimePicture(23, 59).str(), "23:59");

  // Packs the date into the high 16 bits and the time into the low 16, as DOS does. Seconds are
  // stored halved, so 58 becomes 29. The year has seven bits counted from 1980, which makes 2107
  // the last one.
  auto pack = [](int year, int month, int day, int hour, int minute, int second) {
    const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
    const uint32_t time = static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
    return (date << 16) | time;
  };
  EXPECT_EQ(FormatDateTime(pack(1994, 3, 5, 9, 7, 58)).str(), "03/05/94 09:07");
  EXPECT_EQ(FormatDateTime(pack(1980, 1, 1, 0, 0, 0)).str(), "01/01/80 00:00");
  // The picture keeps two digits of the year, so 2107 reads the same as 2007.
  EXPECT_EQ(FormatDateTime(pack(2107, 12, 31, 23, 59, 58)).str(), "12/31/07 23:59");
}

TEST(TextFormat, SmallHelpers) {
  EXPECT_TRUE(HasWildcard("*.TXT"));
  EXPECT_TRUE(HasWildcard("A?C"));
  EXPECT_FALSE(HasWildcard("PLAIN.TXT"));
  EXPECT_EQ(UpperCase("Mixed case 1-z").str(), "MIXED CASE 1-Z");
  EXPECT_EQ(DecimalText(-32768).str(), "-32768");
  // The largest unsigned 32-bit value must not come out negative.
  EXPECT_EQ(DecimalText(4294967295LL).str(), "4294967295");
  EXPECT_EQ(FixedText(3.14159, 7, 2).str(), "   3.14");
  // The width is a minimum: a number that needs more room is printed whole.
  EXPECT_EQ(FixedText(1234.5, 3, 1).str(), "1234.5");
  EXPECT_TRUE(FileExists(TALVERN_SOURCE_DIR));  // a directory counts
  EXPECT_TRUE(FileExists(TALVERN_SOURCE_DIR "/CMakeLists.txt"));
  EXPECT_FALSE(FileExists(TALVERN_SOURCE_DIR "/no such file"));
  EXPECT_FALSE(FileExists(""));
}

}  // namespace
}  // namespace talvern
