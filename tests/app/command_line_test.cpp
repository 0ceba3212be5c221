#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace talvern {
namespace {

CommandLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "talvern");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionsComeFirstThenTheConfigurationFile) {
  const CommandLine c = Parse({"--com1=pty", "--com8=tcp:host:23", "my.dat", "--com2=x", "extra"});
  EXPECT_EQ(c.action, CommandLine::Action::kRun);
  ASSERT_TRUE(c.config);
  EXPECT_EQ(*c.config, "my.dat");
  EXPECT_EQ(c.com_lines[0], "pty");
  EXPECT_EQ(c.com_lines[7], "tcp:host:23");
  EXPECT_FALSE(c.com_lines[1]);  // after the file name: ignored

  EXPECT_FALSE(Parse({}).config);
  EXPECT_EQ(*Parse({"--", "--odd-name"}).config, "--odd-name");
  EXPECT_EQ(*Parse({"-"}).config, "-");
  // A long name is kept whole.
  const std::string long_name(300, 'n');
  EXPECT_EQ(*Parse({long_name.c_str()}).config, long_name);
}

TEST(CommandLineTest, HelpVersionAndErrors) {
  struct Case {
    std::vector<const char*> args;
    CommandLine::Action action;
  };
  const Case cases[] = {
      {{"--help"}, CommandLine::Action::kHelp},
      {{"--com1=pty", "--version"}, CommandLine::Action::kVersion},
      {{"--bogus"}, CommandLine::Action::kUsageError},
      {{"--com9=pty"}, CommandLine::Action::kUsageError},
      {{"--com0=pty"}, CommandLine::Action::kUsageError},
      {{"--com1="}, CommandLine::Action::kUsageError},
      {{"--com1"}, CommandLine::Action::kUsageError},
      {{"file", "--help"}, CommandLine::Action::kRun},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = Parse(c.args);
    EXPECT_EQ(parsed.action, c.action) << c.args[0];
    if (c.action == CommandLine::Action::kUsageError) {
      EXPECT_FALSE(parsed.error.empty());
    }
  }
}

TEST(CommandLineTest, LineNamesComeFromOptionThenEnvironmentThenModem) {
  ::setenv("TALVERN_COM2", "loopback", 1);
  ::setenv("TALVERN_COM3", "", 1);
  ::unsetenv("TALVERN_COM4");
  const CommandLine c = Parse({"--com2=pty"});
  EXPECT_EQ(ComLineName(c, 1), "pty");
  EXPECT_EQ(ComLineName(Parse({}), 1), "loopback");
  EXPECT_EQ(ComLineName(c, 2), "modem");
  EXPECT_EQ(ComLineName(c, 3), "modem");
  ::unsetenv("TALVERN_COM2");
  ::unsetenv("TALVERN_COM3");
}

}  // namespace
}  // namespace talvern
