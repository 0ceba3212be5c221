/*
 * Checks how the scrollback length is parsed from settings text and read from a file, and where
 * that file is looked for. A missing file and an unusable value both give no value, which is
 * distinct from a setting of 0.
 */
#include "app/user_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace talvern {
namespace {

TEST(UserSettingsTest, ScrollbackLinesFromTheSettingsText) {
  const struct {
    const char* text;
    std::optional<std::size_t> lines;
  } cases[] = {
      {"scrollback = 50000\n", 50000},
      {"  scrollback=0", 0},
      {"# scrollback = 5\n", std::nullopt},
      {"scrollback = 20 # rows\r\n", 20},
      {"scrollback = 1000001\n", std::nullopt},  // over the limit: passed over
      {"scrollback = -3\nscrollback = many\n", std::nullopt},
      {"scrollback = 10\nscrollback = 30\n", 30},  // the last one counts
      {"colour = blue\nscrollbacks = 4\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrollbackLinesSetting(c.text), c.lines) << c.text;
}

TEST(UserSettingsTest, TheFileIsReadOnlyWhenItIsARegularFile) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/talvern-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/settings") << "scrollback = 1234\n";
  EXPECT_EQ(ReadScrollbackLinesSetting(dir + "/settings"), 1234u);
  EXPECT_EQ(ReadScrollbackLinesSetting(dir + "/missing"), std::nullopt);
  // Must succeed: without the fifo the next check would pass merely because the path is missing.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadScrollbackLinesSetting(dir + "/fifo"), std::nullopt);  // would block in open
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // Nothing exists at this path, so it is built from the variable alone.
  EXPECT_EQ(UserSettingsPath(), dir + "/talvern/settings");
  ::unsetenv("XDG_CONFIG_HOME");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace talvern
