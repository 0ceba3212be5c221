/*
 * Checks how arguments become a CommandLine, which error texts come out, and which line name each
 * COM port ends up with. Parse puts a program name in front of the arguments and calls
 * ParseCommandLine; several tests run tables of arguments and expected results through it. The
 * last two tests also set TALVERN_COMn environment variables, which are looked at after parsing,
 * and unset them at the end so later tests don't see them. Options and variables count ports from
 * 1 but the arrays count from 0, so --com1 fills com_lines[0].
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace talvern {
namespace {

CommandLine Parse(std::vector<const char*> args) {
  // Takes the place of argv[0]; without it the first real argument would be taken for the program
  // name. The list has no closing null pointer, so argc alone marks its end.
  args.insert(args.begin(), "talvern");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionsAndOneConfigurationFile) {
  const CommandLine c = Parse({"--com1=pty", "--com8=tcp:host:23", "my.dat", "--com2=loopback"});
  EXPECT_EQ(c.action, CommandLine::Action::kRun);
  ASSERT_TRUE(c.config);
  EXPECT_EQ(*c.config, "my.dat");
  EXPECT_EQ(c.com_lines[0], "pty");
  EXPECT_EQ(c.com_lines[7], "tcp:host:23");
  EXPECT_EQ(c.com_lines[1], "loopback");  // options may follow the file name
  // A port without an option stays unset, which leaves room for the environment or the default to
  // name its line.
  EXPECT_FALSE(c.com_lines[2]);

  EXPECT_FALSE(Parse({}).config);
  // After "--" even a name that starts with dashes is a file, and a single "-" is a plain name,
  // not an option.
  EXPECT_EQ(*Parse({"--", "--odd-name"}).config, "--odd-name");
  EXPECT_EQ(*Parse({"-"}).config, "-");
  // A long name is kept whole.
  const std::string long_name(300, 'n');
  EXPECT_EQ(*Parse({long_name.c_str()}).config, long_name);
}

// A rate after the line's last '@'; an exec: command keeps its '@'s.
TEST(CommandLineTest, ARateAfterTheLineOpensThePortAtIt) {
  struct Case {
    const char* arg;
    const char* line;  // nullptr: a usage error
    int32_t rate;
  };
  // The text is split at the last '@': "usb-x@y-if00@3000000" gives the line "usb-x@y-if00" at
  // 3000000. Rate 0 means none was given. An exec: line is never split, so "exec:kermit@2400"
  // stays whole with rate 0. An '@' with no number, a word or too large a number after it, or no
  // line before it, is a usage error.
  const Case cases[] = {
      {"--com1=/dev/ttyUSB0@921600", "/dev/ttyUSB0", 921600},
      {"--com1=/dev/ttyUSB0@115200", "/dev/ttyUSB0", 115200},
      {"--com1=/dev/serial/by-id/usb-x@y-if00@3000000", "/dev/serial/by-id/usb-x@y-if00", 3000000},
      {"--com1=/dev/ttyUSB0", "/dev/ttyUSB0", 0},
      {"--com1=exec:ssh user@host", "exec:ssh user@host", 0},
      {"--com1=exec:kermit@2400", "exec:kermit@2400", 0},
      {"--com1=tcp:host:23@9600", "tcp:host:23", 9600},
      {"--com1=/dev/ttyUSB0@", nullptr, 0},
      {"--com1=/dev/ttyUSB0@fast", nullptr, 0},
      {"--com1=/dev/ttyUSB0@12000001", nullptr, 0},
      {"--com1=@9600", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const CommandLine parsed = Parse({c.arg});
    if (c.line == nullptr) {
      EXPECT_EQ(parsed.action, CommandLine::Action::kUsageError);
      // A refused line has no name or rate worth comparing, and the assertion below would end the
      // whole test.
      continue;
    }
    ASSERT_EQ(parsed.action, CommandLine::Action::kRun) << parsed.error;
    EXPECT_EQ(parsed.com_lines[0], c.line);
    EXPECT_EQ(parsed.com_rates[0], c.rate);
  }
  EXPECT_NE(Parse({"--com2=/dev/ttyS0@fast"}).error.find("no such baud rate 'fast'"), std::string::npos);
}

TEST(CommandLineTest, TheLogFileAndItsStamps) {
  // The separate form takes the next argument as its value, so "boot.log" is not counted as the
  // configuration file and "my.dat" can still be it.
  const CommandLine spaced = Parse({"--log", "boot.log", "my.dat"});
  EXPECT_EQ(spaced.log_file, "boot.log");
  EXPECT_EQ(spaced.config, "my.dat") << "the file name after --log is its value";
  EXPECT_FALSE(spaced.log_relative);
  const CommandLine joined = Parse({"--log-time=relative", "--log=a b.log"});
  EXPECT_EQ(joined.log_file, "a b.log");
  EXPECT_TRUE(joined.log_relative);
  EXPECT_FALSE(Parse({"--log-time=absolute"}).log_relative);
  EXPECT_FALSE(Parse({}).log_file);
  EXPECT_EQ(Parse({"--log"}).error, "--log needs a FILE");
  EXPECT_EQ(Parse({"--log="}).error, "--log needs a FILE");
  EXPECT_EQ(Parse({"--log-time=wall"}).error,
            "expected --log-time=relative or --log-time=absolute, not '--log-time=wall'");
}

TEST(CommandLineTest, HelpVersionAndErrors) {
  struct Case {
    std::vector<const char*> args;
    CommandLine::Action action;
  };
  // An option such as --list settles the action where it stands: the unknown --bogus after it is
  // not reported, while a file name or a valid port option before --help or --version does no
  // harm. A port option needs a value, and "--" does not lift the limit of one file.
  const Case cases[] = {
      {{"--help"}, CommandLine::Action::kHelp},
      {{"--list"}, CommandLine::Action::kList},
      {{"--list", "--bogus"}, CommandLine::Action::kList},
      {{"--com1=pty", "--version"}, CommandLine::Action::kVersion},
      {{"file", "--help"}, CommandLine::Action::kHelp},
      {{"--bogus"}, CommandLine::Action::kUsageError},
      {{"--com9=pty"}, CommandLine::Action::kUsageError},
      {{"--com0=pty"}, CommandLine::Action::kUsageError},
      {{"--com1="}, CommandLine::Action::kUsageError},
      {{"--com1"}, CommandLine::Action::kUsageError},
      {{"a.dat", "b.dat"}, CommandLine::Action::kUsageError},
      {{"--", "a.dat", "b.dat"}, CommandLine::Action::kUsageError},
      {{"--com1=tcp:nohost"}, CommandLine::Action::kUsageError},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = Parse(c.args);
    EXPECT_EQ(parsed.action, c.action) << c.args[0];
    if (c.action == CommandLine::Action::kUsageError) {
      EXPECT_FALSE(parsed.error.empty());
    }
  }
}

TEST(CommandLineTest, ErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // The port number is read whole: --com12 is reported as COM12, not as COM1 with something left
  // over.
  const Case cases[] = {
      {{"--com9=pty"}, "there is no COM9 ('--com9=pty'): the ports are COM1 to COM8"},
      {{"--com12=pty"}, "there is no COM12 ('--com12=pty'): the ports are COM1 to COM8"},
      {{"a.dat", "b.dat"}, "only one configuration file may be given, not also 'b.dat'"},
      {{"--com2=tcp:nohost"}, "--com2=tcp:nohost: expected tcp:HOST:PORT"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args).error, c.error);
}

TEST(CommandLineTest, LineNamesAreCheckedForTheirForm) {
  struct Case {
    const char* name;
    bool good;
  };
  // A tcp: port runs from 1 to 65535, so 0 and 65536 are refused, but listen: accepts 0, with
  // which the system picks a free port. Square brackets keep the colons of an IPv6 address apart
  // from the one before the port. A command of blanks only is refused, and so is a device name
  // without its path.
  const Case cases[] = {
      {"pty", true},
      {"stdio", true},
      {"loopback", true},
      {"modem", true},
      {"modem,listen=2323", true},
      {"/dev/ttyUSB0", true},
      {"tcp:localhost:23", true},
      {"tcp:[::1]:2323", true},
      {"listen:2323", true},
      {"listen:0.0.0.0:0", true},
      {"exec:sz -vv file", true},
      {"fd:3", true},
      {"tcp:nohost", false},
      {"tcp::23", false},
      {"tcp:host:0", false},
      {"tcp:host:65536", false},
      {"tcp:host:telnet", false},
      {"listen:", false},
      {"listen:host:x", false},
      {"exec:", false},
      {"exec:  ", false},
      {"fd:", false},
      {"fd:x", false},
      {"ttyUSB0", false},
      {"tcp", false},
  };
  for (const Case& c : cases) {
    // An empty text means the name is good; otherwise the message must quote the name so the user
    // can find it.
    const std::string error = LineNameError(c.name);
    EXPECT_EQ(error.empty(), c.good) << c.name << ": " << error;
    if (!c.good) {
      EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
  }
}

TEST(CommandLineTest, LineNamesFromTheEnvironmentAreCheckedUnlessAnOptionGivesThePort) {
  ::setenv("TALVERN_COM3", "tcp:nohost", 1);
  // Parse does not report the bad variable; ComLinesError finds it, and names the variable instead
  // of an option as the source.
  EXPECT_EQ(ComLinesError(Parse({})), "TALVERN_COM3=tcp:nohost: expected tcp:HOST:PORT");
  // The option decides COM3, so the bad variable behind it is never used and must not stop the
  // program.
  EXPECT_EQ(ComLinesError(Parse({"--com3=pty"})), "");
  ::unsetenv("TALVERN_COM3");
  EXPECT_EQ(ComLinesError(Parse({})), "");
}

TEST(CommandLineTest, LineNamesComeFromOptionThenEnvironmentThenModem) {
  ::setenv("TALVERN_COM2", "loopback", 1);
  ::setenv("TALVERN_COM3", "", 1);
  ::unsetenv("TALVERN_COM4");
  const CommandLine c = Parse({"--com2=pty"});
  // Index 1 is COM2: the option wins over the variable, and without the option the variable
  // applies.
  EXPECT_EQ(ComLineName(c, 1), "pty");
  EXPECT_EQ(ComLineName(Parse({}), 1), "loopback");
  EXPECT_EQ(ComLineName(c, 2), "modem");
  EXPECT_EQ(ComLineName(c, 3), "modem");
  ::unsetenv("TALVERN_COM2");
  ::unsetenv("TALVERN_COM3");
}

}  // namespace
}  // namespace talvern
