/*
 * Runs StartTerminal against a missing, valid, malformed or unreadable configuration file and
 * against a port that refuses to open. A recorder watches the screen from fixture construction on
 * and keeps the history of row 23, because startup clears its messages again before it returns. A
 * test therefore sets ConfigFileName first, starts the terminal, and then looks at the recorded
 * messages, the screen rows, the port settings and the bytes sent to the modem. The two fatal
 * cases run in a child process.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/command_keys.h"
#include "app/terminal_loop.h"
#include "app_fixture.h"

namespace talvern::apptest {
namespace {

// Every text the message row showed, in order.
class MessageRowRecorder final : public platform::TextScreen::Observer {
 public:
  MessageRowRecorder() { platform::Screen().SetObserver(this); }
  // The shared screen holds a plain pointer to the recorder, so it must be cleared before the
  // object goes away.
  ~MessageRowRecorder() override { platform::Screen().SetObserver(nullptr); }
  void ScreenChanged() override {
    const std::string row = platform::Screen().RowBytes(23);
    // A change elsewhere on the screen leaves row 23 as it was and adds no entry.
    if (shown.empty() || shown.back() != row) shown.push_back(row);
  }
  bool Showed(const std::string& text) const {
    // The history is not cleared between starts, so a test that starts more than once must search
    // for text unique to one start, such as the file name.
    for (const auto& row : shown) {
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> shown;
};

// A full record of 16 bytes that the tests copy and then alter.
const std::vector<uint8_t> kDefaultsAfterStartup = {0x74, 0x76, 0x00, 0x60, 0x09, 0x00, 0x00, 0x00,
                                                    0x08, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x77, 0x00};

class StartupTest : public AppTest {
 protected:
  // The stream closes on return, so the whole file is on disk before StartTerminal reads it.
  void WriteConfig(const std::string& name, std::vector<uint8_t> bytes) {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    app_->ConfigFileName = Path(name);
  }
  MessageRowRecorder messages_;
};

TEST_F(StartupTest, WithoutAFileTheDefaultsAreUsed) {
  app_->ConfigFileName = Path("TALVERN.DAT");
  StartTerminal(*app_);
  EXPECT_TRUE(messages_.Showed("No config file found, using defaults"));
  EXPECT_GE(clock_.slept_ms(), 2000u);
  // 11 blanks, 59 characters of text and 10 blanks fill the 80 columns.
  EXPECT_EQ(Row(1), std::string(11, ' ') + "TALVERN 1.0 - A simple communications program using Parlanx" +
                        std::string(10, ' '));
  EXPECT_EQ(platform::Screen().CellAt(1, 1).attr, 0x70);
  EXPECT_EQ(Row(25).substr(0, 12), "  F1-Help F2");
  EXPECT_EQ(Row(23), std::string(80, ' '));
  EXPECT_EQ(app_->StartupBaud, 2400);
  EXPECT_EQ(app_->TerminalUart.HardwareFlowOption, 10);
  EXPECT_EQ(Port().Record->Abort, &AbortHook);
  ASSERT_NE(app_->Modem, nullptr);
  EXPECT_EQ(app_->Modem->DialMode(), 0);
  EXPECT_EQ(Port().TakeOutput(), "");  // nothing sent to the modem

  // Quitting saves nothing and leaves a clear screen.
  Extended(scan_code::kAltX);
  // Both keys must be queued before TerminalLoop runs, since it reads them and returns on the
  // confirmed quit.
  Type("y");
  TerminalLoop();
  ShutdownTerminal(*app_);
  EXPECT_EQ(Row(1), std::string(80, ' '));
  EXPECT_FALSE(std::filesystem::exists(Path("TALVERN.DAT")));
}

TEST_F(StartupTest, AFileSetsThePortButFlowControlIsForcedOn) {
  std::vector<uint8_t> bytes = kDefaultsAfterStartup;
  // Low byte first: 0x00 then 0x4B is 0x4B00, which is 19200.
  bytes[3] = 0x00;  // 19200
  bytes[4] = 0x4B;
  bytes[10] = 2;    // pulse
  bytes[12] = 0;    // flow off in the file
  WriteConfig("mine.dat", bytes);
  StartTerminal(*app_);
  EXPECT_TRUE(messages_.Showed("Reading config file: " + Path("mine.dat")));
  EXPECT_EQ(app_->StartupBaud, 19200);
  EXPECT_EQ(app_->TerminalUart.HardwareFlowOption, 10);
  EXPECT_EQ(app_->Modem->DialMode(), 2);
  EXPECT_NE(Port().TakeOutput().find("ATP\r"), std::string::npos);
  EXPECT_EQ(Row(23), std::string(80, ' '));
}

using StartupDeathTest = StartupTest;

TEST_F(StartupTest, AFileThatIsNotAConfigurationIsSaidSoAndLeftAlone) {
  // Fifteen good bytes: only the length is wrong here.
  std::vector<uint8_t> shorter(kDefaultsAfterStartup.begin(), kDefaultsAfterStartup.end() - 1);
  std::vector<uint8_t> wrong_magic = kDefaultsAfterStartup;
  wrong_magic[1] = 0x77;
  std::vector<uint8_t> bad_field = kDefaultsAfterStartup;
  bad_field[8] = 9;  // nine data bits
  const std::string text = "baud=9600\nport=COM2\n";
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short.dat", shorter},
      {"magic.dat", wrong_magic},
      {"field.dat", bad_field},
      {"empty.dat", {}},
      {"random.dat", {0x9E, 0x3A, 0x11, 0xF0, 0x42, 0x07, 0xC8, 0x5D, 0x21, 0xB6, 0x73, 0x0C, 0xE4, 0x98, 0x2F, 0x61}},
      {"notes.txt", std::vector<uint8_t>(text.begin(), text.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.name, c.bytes);
    // Comparing the time as well can reveal a rewrite with identical bytes.
    const auto before = std::filesystem::last_write_time(Path(c.name));
    StartTerminal(*app_);
    EXPECT_TRUE(messages_.Showed("Reading config file: " + Path(c.name)));
    EXPECT_TRUE(messages_.Showed("Not a TALVERN configuration, using defaults: " + Path(c.name)));
    EXPECT_EQ(app_->StartupBaud, 2400);
    int32_t baud = 0;
    // Starting values differ from the expected ones, so a query that fills in nothing fails the
    // checks.
    uint8_t parity = 9, data_bits = 0, stop_bits = 0;
    Port().QueryLine(baud, parity, data_bits, stop_bits, false);
    EXPECT_EQ(baud, 2400);
    EXPECT_EQ(data_bits, 8);
    EXPECT_EQ(Port().PortNumber(), 0);
    ShutdownTerminal(*app_);
    // Read after shutdown, so that a save on exit would be noticed too.
    std::ifstream in(Path(c.name), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), c.bytes);
    EXPECT_EQ(std::filesystem::last_write_time(Path(c.name)), before);
  }
}

TEST_F(StartupDeathTest, AnUnreadableFileOrAPortThatWillNotOpenEndsTheProgram) {
  // A directory opens but cannot be read.
  std::filesystem::create_directory(Path("dir.dat"));
  app_->ConfigFileName = Path("dir.dat");
  // EXPECT_EXIT matches the pattern against the child's standard error; the child's changes to
  // app_ do not reach this process.
  EXPECT_EXIT(StartTerminal(*app_), ::testing::ExitedWithCode(1), "Error reading .*dir.dat");

  app_->ConfigFileName = Path("none.dat");
  // With no file to read, startup gets as far as opening port 0, COM1.
  failing_ports_.insert(0);
  app_->LineFailureDetail = [](uint8_t) { return std::string("COM1 is /dev/ttyS99: No such device"); };
  EXPECT_EXIT(StartTerminal(*app_), ::testing::ExitedWithCode(1), "Failed to open port.*\n.*ttyS99");
}

}  // namespace
}  // namespace talvern::apptest
