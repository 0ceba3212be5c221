/*
 * Checks the conversions between transfer header text and numbers, packed DOS dates and Unix
 * seconds, and the reduction of a sender's file name to a storable one. The date and octal value
 * conversions return 0 for input they cannot represent, while the parsers report failure
 * separately, so a real zero stays distinguishable. The name cases form a table run through one
 * loop, with and without the sender's directories kept.
 */
#include "transfer/header_fields.h"

#include <gtest/gtest.h>

#include "transfer/received_name.h"

namespace talvern {
namespace {

TEST(HeaderFields, StripAndOctal) {
  EXPECT_EQ(StripNumberField("  0017 "), "17");
  EXPECT_EQ(StripNumberField("000"), "");
  EXPECT_EQ(OctalText(8), "000000000010");
  EXPECT_EQ(OctalValue("0000012"), 10);
  // 9 is no octal digit, so the whole field counts as 0 rather than as its prefix 12, which would
  // give 10.
  EXPECT_EQ(OctalValue("129"), 0);
  // Current senders write 11 digits (dates from 2004 on).
  EXPECT_EQ(OctalValue("14020065277"), 014020065277);
  EXPECT_EQ(OctalValue("000014020065277"), 014020065277);  // leading zeros do not count
  int64_t v = 0;
  // 22 sevens at 3 bits each need 66 bits.
  EXPECT_FALSE(ParseOctal("7777777777777777777777", v));  // past 63 bits
  EXPECT_FALSE(ParseOctal("12a", v));
  EXPECT_TRUE(ParseOctal("", v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(ParseDecimal("3145728", v));
  EXPECT_EQ(v, 3145728);
  EXPECT_FALSE(ParseDecimal("99999999999999999999", v));
  // The parser does not trim, so a trailing space makes the field invalid.
  EXPECT_FALSE(ParseDecimal("12 ", v));
}

TEST(HeaderFields, DosDates) {
  // Years since 1980 start at bit 25, the month at bit 21 and the day at bit 16; the zero low half
  // is midnight.
  const uint32_t packed_1980 = (0u << 25) | (1u << 21) | (1u << 16);
  EXPECT_EQ(DosTimeToUnix(packed_1980), 315532800);
  EXPECT_EQ(UnixToDosTime(315532800), packed_1980);
  // 1992-06-15 12:00:00 is 708609600.
  EXPECT_EQ(OctalText(static_cast<uint64_t>(DosTimeToUnix(UnixToDosTime(708609600)))), "005217103100");
  // 2040 and the last DOS year round-trip (seconds halved).
  for (int64_t t : {int64_t{2208988800}, int64_t{4354819199} - 1}) {
    const uint32_t packed = UnixToDosTime(t);
    // 0 means out of range, so decoding it would prove nothing.
    ASSERT_NE(packed, 0u) << t;
    EXPECT_EQ(DosTimeToUnix(packed), t - t % 2);
  }
  EXPECT_EQ(UnixToDosTime(157766400), 0u);   // 1975
  EXPECT_EQ(UnixToDosTime(4354819200), 0u);  // 2108
  // Month 13 and day 0 are no dates, never a table index.
  EXPECT_EQ(DosTimeToUnix((13u << 21) | (1u << 16)), 0);
  EXPECT_EQ(DosTimeToUnix((2u << 21) | (0u << 16)), 0);
  // Year offset 1 is 1981, no leap year, so February ends at 28.
  EXPECT_EQ(DosTimeToUnix((1u << 25) | (2u << 21) | (29u << 16)), 0);  // 1981-02-29
}

TEST(ReceivedName, NeverLeavesTheReceiveDirectory) {
  const std::string hundred(100, 'n');
  struct Case {
    std::string sent;
    // False keeps only the part after the last slash or backslash; true keeps the relative path
    // but refuses a ".." component.
    bool keep_path;
    bool ok;
    std::string stored;
  } cases[] = {
      {"../../x", false, true, "x"},
      {"/etc/x", false, true, "x"},
      {"a/b/c", false, true, "c"},
      {"c:\\d\\x", false, true, "x"},
      {"..", false, false, ""},
      {".", false, false, ""},
      {"", false, false, ""},
      {"dir/", false, false, ""},
      {"esc\x1b[2Jname", false, false, ""},
      {"tab\tname", false, false, ""},
      {hundred, false, true, hundred},
      {"Mixed.Case.TXT", false, true, "Mixed.Case.TXT"},
      {"a/b/c", true, true, "a/b/c"},
      {"/etc/x", true, true, "etc/x"},
      {"c:\\d\\x", true, true, "c/d/x"},
      {"a/../../x", true, false, ""},
      {"./a//b", true, true, "a/b"},
      {"..", true, false, ""},
      // Never a hidden file: a leading dot shows as "_".
      {".bashrc", false, true, "_bashrc"},
      {"x/.profile", false, true, "_profile"},
      {"...x", false, true, "_..x"},
      {".ssh/authorized_keys", true, true, "_ssh/authorized_keys"},
      {"a.b.", false, true, "a.b."},
  };
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(SafeReceivedName(c.sent, c.keep_path, name), c.ok) << c.sent;
    if (c.ok) {
      EXPECT_EQ(name, c.stored) << c.sent;
    }
  }
}

}  // namespace
}  // namespace talvern
