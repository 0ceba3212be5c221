/*
 * Checks the text lookup for status codes and the arithmetic between base and reported codes. A
 * table fixes known texts and the fallback, a sweep covers the whole 16-bit range, and the last
 * test covers the reduction itself.
 */
#include "serial/error_codes.h"

#include <gtest/gtest.h>

namespace talvern {
namespace {

struct MessageCase {
  ErrorCode code;
  const char* text;
};

TEST(ErrorMessageTest, BaseCodesAndReportedCodesShareTheirText) {
  // 10000 reduces to 0 and reads Ok, but the fallback prints the number as given: 12946 is not
  // shortened to 2946.
  const MessageCase cases[] = {
      {0, "Ok"},
      {10000, "Ok"},
      {12923, "Timed out waiting for data"},
      {2923, "Timed out waiting for data"},
      {9911, "Incomming file already exists"},
      {102, "File not Assigned"},
      {19950, "Modem returned error (or other misc errors)"},
      {9966, "Not a ZIP file"},
      {2946, "Unknown error code 2946"},
      {12946, "Unknown error code 12946"},
      {65535, "Unknown error code 65535"},
      {1, "Unknown error code 1"},
      {7, "Unknown error code 7"},
      {163, "Unknown error code 163"},
      {9921, "Unknown error code 9921"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorMessage(c.code).view(), c.text) << "code " << c.code;
  }
}

TEST(ErrorMessageTest, EveryCodeYieldsText) {
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 and never end the loop.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    ASSERT_FALSE(ErrorMessage(static_cast<ErrorCode>(code)).empty()) << code;
  }
}

TEST(ErrorMessageTest, BaseCodeReducesModuloTenThousand) {
  EXPECT_EQ(BaseCode(12923), 2923);
  EXPECT_EQ(BaseCode(2923), 2923);
  EXPECT_EQ(BaseCode(65535), 5535);
  EXPECT_EQ(Reported(2926), 12926);
}

}  // namespace
}  // namespace talvern
