#include "app/transfer_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/progress_windows.h"
#include "transfer/xmodem_engine.h"
#include "app_fixture.h"

namespace talvern::apptest {
namespace {

class TransferCommandTest : public AppTest {
 protected:
  void SetUp() override {
    OpenDefaults();
    Port().answer_ok = false;
  }
  void LineIs(int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) {
    int32_t b;
    uint8_t p, d, s;
    Port().QueryLine(b, p, d, s, false);
    EXPECT_EQ(b, baud);
    EXPECT_EQ(p, parity);
    EXPECT_EQ(d, data_bits);
    EXPECT_EQ(s, stop_bits);
  }
};

TEST_F(TransferCommandTest, TheMenuMakesTheChosenEngine) {
  struct Case {
    std::string keys;
    bool made;
    ProtocolType type;
    uint16_t block_len;
    bool batch;
  };
  const Case cases[] = {
      {"1", true, ProtocolType::Xmodem, 128, false},   {"2", true, ProtocolType::Xmodem1K, 1024, false},
      {"3", true, ProtocolType::Ymodem, 1024, true},   {"4", true, ProtocolType::YmodemG, 1024, true},
      {"\x1b", false, ProtocolType::Xmodem, 0, false},
  };
  for (const Case& c : cases) {
    Type(c.keys);
    std::unique_ptr<TransferProtocol> p = SelectProtocol(kSelectUpload);
    ASSERT_EQ(p != nullptr, c.made) << c.keys;
    if (!p) continue;
    EXPECT_EQ(p->ProtocolType, c.type) << c.keys;
    EXPECT_EQ(p->BlockLen, c.block_len) << c.keys;
    EXPECT_EQ(p->BatchCapable, c.batch) << c.keys;
    EXPECT_EQ(p->StartWait, 182);
    EXPECT_TRUE(static_cast<bool>(p->LogProc));
  }
  EXPECT_NE(keys_.Shown(0, 8).find("Select Upload Protocol"), std::string::npos);
  EXPECT_EQ(keys_.Shown(0, 10).substr(25, 22), "  Available Protocols:");
  EXPECT_EQ(keys_.Shown(0, 15).substr(25, 19), "    5 - ZMODEM  (ba");
  EXPECT_EQ(keys_.Shown(0, 18).substr(25, 16), "  Enter choice: ");
  // Other keys beep and the menu keeps waiting.
  const uint64_t bells = Bells();
  Type("x3");
  EXPECT_NE(SelectProtocol(kSelectDownload), nullptr);
  EXPECT_EQ(Bells(), bells + 1);
}

TEST_F(TransferCommandTest, AProtocolWithoutItsEngineSaysSo) {
  Type("7 ");  // the choice, then the key the message waits for
  EXPECT_EQ(SelectProtocol(kSelectDownload), nullptr);
  EXPECT_TRUE(keys_.EverShown("ASCII transfers are not available yet"));
  EXPECT_EQ(keys_.keys.Pending(), 0u);
  EXPECT_EQ(Row(23), std::string(80, ' '));
}

TEST_F(TransferCommandTest, TheLineIsEightNoneOneForTheTransferOnly) {
  Port().ConfigureLine(4800, 2, 7, 1);
  {
    LineSettingsGuard guard(Port());
    LineIs(4800, 0, 8, 1);
  }
  LineIs(4800, 2, 7, 1);
}

TEST_F(TransferCommandTest, UploadRefusesBeforeTouchingTheLine) {
  Port().ConfigureLine(4800, 2, 7, 1);
  Type("1*.txt\r ");  // XMODEM, a mask
  UploadCommand();
  EXPECT_TRUE(keys_.EverShown("The protocol you selected does not support batch transfers"));
  Type("1" + Path("missing.txt") + "\r ");
  UploadCommand();
  EXPECT_TRUE(keys_.EverShown(Path("missing.txt") + " does not exist"));
  LineIs(4800, 2, 7, 1);
  EXPECT_EQ(Port().TakeOutput(), "");
  EXPECT_EQ(Row(23), std::string(80, ' '));
}

TEST_F(TransferCommandTest, ATransferThatFailsSaysWhyAndRestoresTheLine) {
  Port().ConfigureLine(4800, 2, 7, 1);
  const std::string name = Path("up.txt");
  std::ofstream(name) << "data";
  Type("1" + name + "\r");
  keys_.keys.PushIdlePolls(100000);  // nobody answers: the start wait runs out
  Type(" ");
  UploadCommand();
  EXPECT_TRUE(keys_.EverShown("Upload failed: "));
  LineIs(4800, 2, 7, 1);
  EXPECT_EQ(app_->TransferDirection, kUploadDirection);
}

TEST_F(TransferCommandTest, ABatchDownloadAsksNoName) {
  app_->DownloadName.Assign("old");
  Type("3");
  keys_.keys.PushIdlePolls(100000);
  Type(" ");
  DownloadCommand();
  EXPECT_TRUE(app_->DownloadName.empty());
  EXPECT_FALSE(keys_.EverShown("Enter name for file: "));
  EXPECT_TRUE(keys_.EverShown("Download failed: "));
  EXPECT_EQ(app_->TransferDirection, kDownloadDirection);
}

TEST_F(TransferCommandTest, TheSendWindowShowsTheFileAndClosesAtTheEnd) {
  app_->StartupBaud = 2400;
  XmodemEngine p(Port(), false, false);
  p.PathName = "/some/dir/report.txt";
  p.FileSize = 1024;
  p.BytesToGo = 1024;
  p.BlockLen = 128;
  platform::Screen().WriteAt(9, 2, "under the window", 0x07);
  SendProgressWindow(p, true, false);
  auto at = [](int row, int column, std::size_t n) { return platform::Screen().RowBytes(row).substr(column - 1, n); };
  EXPECT_NE(Row(2).find("Sending"), std::string::npos);
  EXPECT_EQ(at(4, 12, 11), "Protocol  :");
  EXPECT_EQ(at(4, 24, 14), "Xmodem (Crc16)");
  EXPECT_EQ(at(12, 12, 27), "Sending \xAF    [REPORT.TXT  ]");
  EXPECT_EQ(at(12, 58, 8), "    1024");
  EXPECT_EQ(at(16, 58, 8), "       9");  // total blocks
  EXPECT_EQ(at(17, 58, 8), "       8");  // blocks left
  EXPECT_EQ(at(5, 24, 9), "0 CPS    ");
  EXPECT_EQ(at(5, 33, 5), "  0% ");
  EXPECT_EQ(at(8, 20, 3), "\xB0\xB0\xB0");
  EXPECT_EQ(at(20, 21, 37), " Press <CTRL> PgDn to abort transfer ");
  EXPECT_FALSE(platform::Screen().CursorVisible());

  // Half sent after 5 s: half a bar, 102 CPS, 43% of 240 CPS.
  p.BytesSoFar = 512;
  p.BytesToGo = 512;
  p.ElapsedTicks = 91;
  clock_.Advance(kRedrawTicks);
  SendProgressWindow(p, false, false);
  EXPECT_EQ(at(8, 20, 21), std::string(20, '\xB2') + "\xB0");
  EXPECT_EQ(at(5, 24, 9), "102 CPS  ");
  EXPECT_EQ(at(5, 33, 5), " 43% ");
  EXPECT_EQ(at(13, 58, 8), "     512");
  EXPECT_EQ(at(17, 58, 8), "       4");
  EXPECT_EQ(at(6, 59, 4), "0:05");
  SendProgressWindow(p, false, true);
  EXPECT_EQ(Row(2).substr(8, 16), "under the window");  // closed, background back
  EXPECT_TRUE(platform::Screen().CursorVisible());
}

TEST_F(TransferCommandTest, TheReceiveWindowShowsNaForASingleFile) {
  XmodemEngine p(Port(), true, false);
  p.PathName = "in.bin";
  p.BlockLen = 1024;
  ReceiveProgressWindow(p, true, false);
  auto at = [](int row, int column, std::size_t n) { return platform::Screen().RowBytes(row).substr(column - 1, n); };
  EXPECT_NE(Row(2).find("Receive"), std::string::npos);
  EXPECT_EQ(at(4, 53, 12), "IN.BIN      ");
  EXPECT_EQ(at(5, 53, 3), "N/A");
  EXPECT_EQ(at(8, 23, 3), "N/A");
  EXPECT_EQ(at(16, 26, 8), "    1024");
  EXPECT_EQ(at(20, 20, 37), " Press <CTRL> PgUp to abort transfer ");
  ReceiveProgressWindow(p, false, true);
  EXPECT_EQ(PopupStack.Count, 1);  // only the terminal window is left
}

}  // namespace
}  // namespace talvern::apptest
