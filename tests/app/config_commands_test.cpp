/*
 * Runs the save and load commands, and ApplyConfigRecord on its own, against the application
 * fixture, then checks the file bytes, the messages and the state of the port. Keys are queued
 * with Type before a command starts, since the command reads them while it runs. Loading parses
 * the file, reopens the port with the new settings and, if that fails, goes back to the old ones.
 * Port numbers count from 0, so port 5 is shown as COM6.
 */
#include "app/config_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app_fixture.h"

namespace talvern::apptest {
namespace {

// The record a save gives when no setting has changed since start-up. Load tests patch single
// bytes in a copy of it.
const std::vector<uint8_t> kDefaultsAfterStartup = {0x74, 0x76, 0x00, 0x60, 0x09, 0x00, 0x00, 0x00,
                                                    0x08, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x77, 0x00};

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ConfigCommandTest : public AppTest {
 protected:
  void SetUp() override { OpenDefaults(); }
};

TEST_F(ConfigCommandTest, SaveAfterStartupWritesTheGoldenBytes) {
  app_->ConfigFileName = Path("TALVERN.DAT");
  Type("\r");  // accept the offered name
  SaveConfigCommand();
  EXPECT_EQ(ReadBytes(Path("TALVERN.DAT")), kDefaultsAfterStartup);
  EXPECT_TRUE(keys_.EverShown("Enter name of file to save config: "));
  EXPECT_EQ(Row(23), std::string(80, ' '));
  EXPECT_GE(clock_.slept_ms(), 1500u);
  // The accepted name is kept in SaveName, which the next save offers at its prompt.
  EXPECT_EQ(app_->SaveName, Path("TALVERN.DAT"));
}

TEST_F(ConfigCommandTest, SaveErrorsAreShownAndTheProgramGoesOn) {
  app_->SaveName = Path("no-such-dir/x.dat");
  // Enter accepts the offered name and the space dismisses the error message; both must be waiting
  // before the command runs.
  Type("\r ");
  const uint64_t bells = Bells();
  SaveConfigCommand();
  EXPECT_TRUE(keys_.EverShown("Unable to open " + Path("no-such-dir/x.dat")));
  EXPECT_GT(Bells(), bells);
  EXPECT_EQ(Row(23), std::string(80, ' '));
  // Esc at the prompt: nothing happens.
  app_->SaveName = Path("never.dat");
  Type("\x1b");
  SaveConfigCommand();
  EXPECT_FALSE(std::filesystem::exists(Path("never.dat")));
}

TEST_F(ConfigCommandTest, LoadAppliesTheFileIncludingFlowOff) {
  std::vector<uint8_t> bytes = kDefaultsAfterStartup;
  bytes[2] = 1;      // COM2
  // The rate is stored low byte first: 0x80 + 0x25 * 256 = 128 + 9472 = 9600.
  bytes[3] = 0x80;   // 9600
  bytes[4] = 0x25;
  bytes[7] = 2;      // even
  bytes[8] = 7;
  bytes[12] = 0;     // hardware flow off
  bytes[10] = 1;     // tone
  WriteBytes(Path("other.dat"), bytes);
  app_->LoadName = Path("other.dat");
  Type("\r");
  LoadConfigCommand();
  EXPECT_TRUE(keys_.EverShown("Configuration read from " + Path("other.dat")) ||
              clock_.slept_ms() >= 1500u);
  EXPECT_EQ(Port().PortNumber(), 1);
  int32_t baud;
  uint8_t parity, data_bits, stop_bits;
  Port().QueryLine(baud, parity, data_bits, stop_bits, false);
  EXPECT_EQ(baud, 9600);
  EXPECT_EQ(parity, 2);
  EXPECT_EQ(data_bits, 7);
  // Start-up turns hardware flow on, so this shows that a load follows the file and does not force
  // it on again.
  EXPECT_EQ(app_->TerminalUart.HardwareFlowOption, 0);
  EXPECT_EQ(Port().HardwareFlowStatus(), flow_status::kOff);
  EXPECT_EQ(app_->Modem->DialMode(), 1);
  // Loading opens the port anew, so the modem must point at the port now in use, and the abort and
  // error hooks must be set on its record again.
  EXPECT_EQ(app_->Modem->Port, &app_->TerminalUart.Port());
  EXPECT_EQ(Port().Record->Abort, &AbortHook);
  EXPECT_EQ(Port().Record->Handler, &ErrorHook);
}

TEST_F(ConfigCommandTest, LoadOfABadFileKeepsTheSettings) {
  std::vector<uint8_t> bytes = kDefaultsAfterStartup;
  bytes[9] = 3;  // stop bits out of range
  WriteBytes(Path("bad.dat"), bytes);
  app_->LoadName = Path("bad.dat");
  Type("\r ");
  LoadConfigCommand();
  // The bad file is turned down before any port is opened.
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(keys_.EverShown("Unable to read " + Path("bad.dat") + " - press a key"));
  EXPECT_EQ(Row(23), std::string(80, ' '));  // the key that dismissed it cleared it
}

TEST_F(ConfigCommandTest, AReopenFailureFallsBackToThePreviousSettings) {
  ConfigRecord record;
  record.PortNumber = 5;
  record.Baud = 300;
  failing_ports_.insert(5);
  Type(" ");
  ApplyConfigRecord(record);
  EXPECT_TRUE(keys_.EverShown("Unable to open COM6"));
  // COM6 failed, so the previous port is open again with its own 2400 baud, not the 300 of the
  // refused record.
  EXPECT_EQ(Port().PortNumber(), 0);
  int32_t baud;
  uint8_t parity, data_bits, stop_bits;
  Port().QueryLine(baud, parity, data_bits, stop_bits, false);
  EXPECT_EQ(baud, 2400);
  EXPECT_EQ(app_->TerminalUart.HardwareFlowOption, 10);
}

using ConfigCommandDeathTest = ConfigCommandTest;

TEST_F(ConfigCommandDeathTest, WhenThePreviousPortWillNotOpenEitherTheProgramEnds) {
  ConfigRecord record;
  record.PortNumber = 5;
  // EXPECT_EXIT runs this in a child process, so the failing ports and the queued key never reach
  // the fixture of the parent. Port 0 is the previous one; with it failing too, nothing is left to
  // go back to.
  auto both_fail = [&] {
    failing_ports_.insert(0);
    failing_ports_.insert(5);
    Type(" ");
    ApplyConfigRecord(record);
  };
  EXPECT_EXIT(both_fail(), ::testing::ExitedWithCode(1), "Error reinitializing TerminalUart");
}

}  // namespace
}  // namespace talvern::apptest
