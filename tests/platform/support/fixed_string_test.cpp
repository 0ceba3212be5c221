/*
 * Checks that a FixedString keeps what fits, reports a cut by returning false, and holds arbitrary
 * bytes.
 */
#include "platform/support/fixed_string.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern {
namespace {

TEST(FixedStringTest, HoldsUpToItsCapacityAndSaysWhenCut) {
  FixedString<5> s;
  EXPECT_TRUE(s.Assign("abcde"));
  EXPECT_TRUE(s.full());
  EXPECT_FALSE(s.push_back('f'));
  EXPECT_FALSE(s.Assign("abcdefg"));
  EXPECT_EQ(s.view(), "abcde");
  s.clear();
  EXPECT_TRUE(s.Append("ab"));
  // Only three places are left after "ab", so "cde" goes in and 'f' is dropped.
  EXPECT_FALSE(s.Append("cdef"));
  EXPECT_EQ(s.view(), "abcde");
}

TEST(FixedStringTest, CarriesEveryByteValue) {
  String255 s;
  // Index equals value here, and the leading 0 must count as data.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(s.push_back(static_cast<char>(i)));
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(static_cast<unsigned char>(s[0]), 0);
  EXPECT_EQ(static_cast<unsigned char>(s[254]), 254);
  EXPECT_FALSE(s.push_back('x'));
}

}  // namespace
}  // namespace talvern
