// TALVERN as its users run it: in an 80x25 terminal (tmux), keys typed,
// the screen read back.
#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {


TEST_F(TalvernE2eTest, StartsWithBannerKeyLineAndStatusAndQuitsRestoringTheTerminal) {
  StartTalvern("");
  ASSERT_TRUE(tmux_.WaitFor("No config file found, using defaults")) << tmux_.Capture();
  ExpectStartupScreen();
  // Alt-X then N stays.
  tmux_.Keys("M-x");
  ASSERT_TRUE(tmux_.WaitFor("Do you really want to quit?"));
  tmux_.Keys("n");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Do you really") == std::string::npos; }));
  EXPECT_FALSE(fs::exists(InDir("rc")));
  Quit();
  ExpectTerminalRestored();
}

TEST_F(TalvernE2eTest, AShellOnThePtyShowsOutputAndColours) {
  StartTalvern("--com1=" + InDir("tty0"), FarEnd(InDir("tty0"), "PS1=\\$\\  sh -i"));
  ExpectStartupScreen();
  tmux_.Type("echo hel\"\"lo-from-far-end\r");
  ASSERT_TRUE(tmux_.WaitFor("hello-from-far-end")) << tmux_.Capture();
  tmux_.Type("printf '\\033[31mRED-TEXT\\033[0m\\n'\r");
  ASSERT_TRUE(tmux_.WaitFor("RED-TEXT")) << tmux_.Capture();
  const std::string colours = tmux_.Capture(true);
  EXPECT_NE(colours.find("\033[31mRED-TEXT"), std::string::npos) << colours;
  Quit();
}

TEST_F(TalvernE2eTest, ANewPtyIsNamedOnTheMessageRowAndNothingWritesOverTheScreen) {
  StartTalvern("--com1=pty");
  ASSERT_TRUE(tmux_.WaitFor("COM1 is pty /dev/")) << tmux_.Capture();
  ExpectStartupScreen();
  for (int row = 2; row <= 22; ++row) EXPECT_EQ(tmux_.Row(row), "") << "row " << row << "\n" << tmux_.Capture();
  Quit();
}

TEST_F(TalvernE2eTest, PortParametersChangeTheBaudRateOnTheStatusLine) {
  StartTalvern("");
  ExpectStartupScreen();
  tmux_.Keys("F2");
  ASSERT_TRUE(tmux_.WaitFor("Select the parameter to set:")) << tmux_.Capture();
  tmux_.Keys("b");
  ASSERT_TRUE(tmux_.WaitFor("Enter the number of baud rate:")) << tmux_.Capture();
  tmux_.Keys("5");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 9600 N 8 1")) << tmux_.Capture();
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Port Parameters") == std::string::npos; }));
  Quit();
}

TEST_F(TalvernE2eTest, CaptureWritesTheBytesThatArrived) {
  const std::string payload = CaptureThePayload();
  tmux_.Keys("F4");
  ASSERT_TRUE(tmux_.WaitFor("Close the capture file?")) << tmux_.Capture();
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("CAPTURE is ON") == std::string::npos; }));
  EXPECT_EQ(ReadFile(InDir("cap.txt")), payload);
  Quit();
}

TEST_F(TalvernE2eTest, TerminateSignalWritesTheCaptureAndRestoresTheTerminal) {
  const std::string payload = CaptureThePayload();
  ASSERT_GT(TalvernPid(), 0);
  ::kill(TalvernPid(), SIGTERM);
  EXPECT_NE(ExitCode(), 0);
  ExpectTerminalRestored();
  EXPECT_EQ(ReadFile(InDir("cap.txt")), payload);
}

TEST_F(TalvernE2eTest, DosShellRunsAndReturnsToTheSameScreen) {
  StartTalvern("", "", "COMSPEC=/bin/sh");
  ExpectStartupScreen();
  tmux_.Keys("M-d");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("ANSI is ON") == std::string::npos; }))
      << tmux_.Capture();
  tmux_.Type("echo inside-the-shell-$((6*7))\r");
  ASSERT_TRUE(tmux_.WaitFor("inside-the-shell-42")) << tmux_.Capture();
  tmux_.Type("exit\r");
  ExpectStartupScreen();
  EXPECT_EQ(tmux_.Capture().find("inside-the-shell-42"), std::string::npos);
  Quit();
  ExpectTerminalRestored();
}

TEST_F(TalvernE2eTest, AFileThatIsNotAConfigurationIsNamedAndTheDefaultsAreUsed) {
  const std::string shorter("\x74\x76\x00\x60\x09\x00\x00\x00\x08\x01\x00\x00\x0A\x00\x77", 15);
  std::ofstream(InDir("short.dat"), std::ios::binary) << shorter;
  StartTalvern("short.dat");
  EXPECT_TRUE(tmux_.WaitFor("Not a TALVERN configuration, using defaults: short.dat")) << tmux_.Capture();
  ExpectStartupScreen();
  Quit();
  ExpectTerminalRestored();
  EXPECT_EQ(ReadFile(InDir("short.dat")), shorter);
}

TEST_F(TalvernE2eTest, AnUnreadableConfigurationExitsOneWithTheMessageOnTheRestoredTerminal) {
  fs::create_directory(InDir("dir.dat"));
  StartTalvern("dir.dat");
  EXPECT_EQ(ExitCode(), 1);
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.WaitFor("Error reading dir.dat")) << tmux_.Capture();
}

TEST_F(TalvernE2eTest, APortThatWillNotOpenSaysWhichLineAndWhy) {
  StartTalvern("--com1=/nonexistent/ttyX");
  EXPECT_EQ(ExitCode(), 1);
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.WaitFor("Failed to open port")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("COM1 is mapped to /nonexistent/ttyX: ")) << tmux_.Capture();
}

TEST_F(TalvernE2eTest, TerminateSignalRestoresTheTerminal) {
  StartTalvern("");
  ExpectStartupScreen();
  ASSERT_GT(TalvernPid(), 0);
  ::kill(TalvernPid(), SIGTERM);
  EXPECT_NE(ExitCode(), 0);
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("ANSI is ON") == std::string::npos; }))
      << tmux_.Capture();
}

TEST_F(TalvernE2eTest, VirtualModemDialsATcpEchoServerAndHangsUp) {
  const int port = FreeTcpPort();
  const std::string server = "socat TCP-LISTEN:" + std::to_string(port) +
                             ",bind=127.0.0.1,reuseaddr SYSTEM:'echo greeting-from-the-server; tee received.txt; echo closed > hung-up' & " +
                             ShellWaitUntil(ListeningOn(port));
  StartTalvern("", server);
  ExpectStartupScreen();
  tmux_.Keys("F3");
  ASSERT_TRUE(tmux_.WaitFor("Enter number to dial:")) << tmux_.Capture();
  tmux_.Type("127.0.0.1:" + std::to_string(port) + "\r");
  // Keys typed while the modem dials are the dial's abort check; wait for
  // the server's first words.
  ASSERT_TRUE(tmux_.WaitFor("greeting-from-the-server")) << tmux_.Capture();
  tmux_.Type("echoed-by-the-server\r");
  ASSERT_TRUE(tmux_.WaitFor("echoed-by-the-server")) << tmux_.Capture();
  EXPECT_NE(ReadFile(InDir("received.txt")).find("echoed-by-the-server"), std::string::npos);
  tmux_.Keys("F6");
  ASSERT_TRUE(tmux_.WaitFor("Hangup modem?")) << tmux_.Capture();
  tmux_.Keys("y");
  EXPECT_TRUE(WaitForFile(InDir("hung-up"))) << tmux_.Capture();
  Quit();
}

// A configuration at 115200 baud, so transfers take moments.
void WriteFastConfig(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << std::string("\x74\x76\x00\x00\xC2\x01\x00\x00\x08\x01\x00\x00\x0A\x00\x77\x00", 16);
}

std::string RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

TEST_F(TalvernE2eTest, YmodemDownloadFromLrzsz) {
  fs::create_directory(InDir("far"));
  const std::string down = RandomBytes(5000) + "tail";
  std::ofstream(InDir("far/down.bin"), std::ios::binary) << down;
  WriteFastConfig(InDir("fast.dat"));
  StartTalvern("--com1=" + InDir("tty0") + " fast.dat",
               FarEnd(InDir("tty0"), "stty raw -echo; cd far && sb -vv down.bin 2>../sb.log; sleep 30"));
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  tmux_.Keys("PageDown");
  ASSERT_TRUE(tmux_.WaitFor("Select Download Protocol")) << tmux_.Capture();
  tmux_.Keys("3");
  ASSERT_TRUE(tmux_.WaitFor("Download complete", 30)) << tmux_.Capture() << ReadFile(InDir("sb.log"));
  EXPECT_EQ(ReadFile(InDir("down.bin")), down);
  Quit();
}

}  // namespace
}  // namespace talvern::e2e
