// The progress windows against the cell screen, fed by a fake engine whose
// counters the test sets.
#include "app/progress_windows.h"

#include <gtest/gtest.h>

#include "app/message_row.h"
#include "app/transfer_commands.h"
#include "app_fixture.h"
#include "testing/stub_engine.h"

namespace talvern::apptest {
namespace {

// An engine that never runs: the windows only read its state.
class FakeEngine : public testing::StubEngine {
 public:
  // Sets what stays the same for a whole transfer. The figures of each file come from File and
  // Done.
  FakeEngine(CommPort& port, Protocol type, Check check, uint16_t block_len, bool batch) : StubEngine(port) {
    ProtocolType = type;
    CheckType = check;
    BlockLen = block_len;
    BatchCapable = batch;
  }
  // Starts a file with nothing transferred. ElapsedTicks and CharsPerSec keep their old values, so
  // a test that needs a fresh time must call Done as well.
  void File(const std::string& path, int64_t size) {
    PathName = path;
    FileSize = size;
    BytesToGo = size;
    BytesSoFar = 0;
  }
  // Takes the total so far and not an increment. The rest is worked out from FileSize, so File has
  // to come first.
  void Done(int64_t bytes, int32_t ticks) {
    BytesSoFar = bytes;
    BytesToGo = FileSize - bytes;
    ElapsedTicks = ticks;
  }
};

class ProgressWindowTest : public AppTest {
 protected:
  void SetUp() override {
    OpenDefaults();
    app_->StartupBaud = 2400;
  }
  void TearDown() override { CloseProgressWindows(); }
  std::string At(int row, int column, std::size_t n) { return Row(row).substr(column - 1, n); }
  uint8_t AttrAt(int row, int column) { return platform::Screen().CellAt(column, row).attr; }
  // The next update is past the redraw interval.
  void Later() { clock_.Advance(kRedrawTicks); }
};

TEST_F(ProgressWindowTest, TheFixedLayoutOfBothWindows) {
  struct Label {
    int row, column;
    std::string text;
    uint8_t attr;
  };
  // Labels, values and frame text have attributes of their own, so the tables below check colour
  // along with position.
  const uint8_t l = LabelAttr(), v = ValueAttr(), f = PopupFrameAttr();
  const std::vector<Label> send = {
      {4, 12, "Protocol  :", l},       {5, 12, "Throughput:", l},       {6, 12, "AutoLogOff:", l},
      {6, 24, "Yes", v},               {4, 42, "File  time left:", l},  {5, 42, "Batch time left:", l},
      {6, 42, "Elapsed time   :", l},  {8, 12, "File  : ", l},          {9, 12, "Batch : ", l},
      {10, 12, "Status:", l},          {12, 12, "Sending \xAF    [", l},   {12, 38, "]", l},
      {12, 41, "\xB3", l},             {19, 41, "\xB3", l},             {12, 44, "File size   :", l},
      {13, 44, "Bytes sent  :", l},    {14, 44, "Bytes left  :", l},    {15, 44, "Block size  :", l},
      {16, 44, "Total blocks:", l},    {17, 44, "Blocks left :", l},    {18, 44, "Block errors:", l},
      {19, 44, "File  errors:", l},    {20, 21, " Press <CTRL> PgDn to abort transfer ", f},
      {9, 20, std::string(40, '\xB0'), v},
  };
  const std::vector<Label> receive = {
      {4, 12, "Protocol  :", l},       {5, 12, "Throughput:", l},       {6, 12, "AutoLogOff:", l},
      {6, 24, "Yes", v},               {4, 42, "Receiving:", l},        {5, 42, "File Date:", l},
      {6, 42, "File Size:", l},        {8, 12, "Progress :", l},        {9, 12, "File area:", l},
      {10, 12, "Status   :", l},       {12, 12, "Bytes recvd :", l},    {13, 12, "Bytes left  :", l},
      {14, 12, "Blocks recvd:", l},    {15, 12, "Total blocks:", l},    {16, 12, "Block size  :", l},
      {20, 20, " Press <CTRL> PgUp to abort transfer ", f},               {12, 40, "\xB3", l},
      {17, 40, "\xB3", l},             {12, 42, "Elapsed time   :", l}, {13, 42, "Time remaining :", l},
      {14, 42, "% Buffer full  :", l}, {15, 42, "Bytes in buffer:", l}, {16, 42, "# Block errors :", l},
      {17, 42, "# File  errors :", l},
  };
  // Both window procedures share one signature. The first flag starts a transfer and opens the
  // window, the second ends it and closes the window, and with both false the call is an ordinary
  // update.
  struct Window {
    void (*proc)(TransferProtocol&, bool, bool);
    const std::vector<Label>* labels;
    std::string title;
  } windows[] = {{SendProgressWindow, &send, "Sending"}, {ReceiveProgressWindow, &receive, "Receive"}};
  const std::string banner = "the banner row stays";
  for (const Window& w : windows) {
    SCOPED_TRACE(w.title);
    // Row 1 lies just above the window, which begins at row 2, so text there must survive the
    // drawing.
    platform::Screen().WriteAt(1, 1, banner, 0x07);
    FakeEngine p(Port(), ProtocolType::Ymodem, CheckType::Crc16, 1024, true);
    p.File("dir/a.bin", 5000);
    w.proc(p, true, false);
    for (const Label& label : *w.labels) {
      EXPECT_EQ(At(label.row, label.column, label.text.size()), label.text) << label.row << "," << label.column;
      EXPECT_EQ(AttrAt(label.row, label.column), label.attr) << label.row << "," << label.column;
    }
    EXPECT_EQ(At(1, 1, banner.size()), banner);
    EXPECT_NE(Row(2).find(w.title), std::string::npos);
    // The frame's corners: columns 9-69, rows 2-20.
    EXPECT_EQ(At(2, 9, 1), std::string(1, static_cast<char>(kFrameTopLeft)));
    EXPECT_EQ(At(20, 69, 1), std::string(1, static_cast<char>(kFrameBottomRight)));
    EXPECT_FALSE(platform::Screen().CursorVisible());
    w.proc(p, false, true);
    EXPECT_TRUE(platform::Screen().CursorVisible());
    // The one popup left is the terminal window that was open before the transfer.
    EXPECT_EQ(PopupStack.Count, 1);
  }
}

TEST_F(ProgressWindowTest, FiguresFitTheirFieldsAndLeaveNoStaleDigits) {
  FakeEngine p(Port(), ProtocolType::Xmodem1K, CheckType::Crc16, 1024, false);
  // 40,000,000,000 bytes at 1024 a block is exactly 39,062,500 blocks. The count shown is the
  // quotient plus one, hence 39062501 below.
  p.File("x1k.bin", 40'000'000'000);  // past 32 bits
  p.CharsPerSec = 240;
  ReceiveProgressWindow(p, true, false);
  // The protocol and check stop before the next label.
  EXPECT_EQ(At(4, 24, 18), "Xmodem1K (Crc16)  ");
  EXPECT_EQ(At(4, 42, 10), "Receiving:");
  EXPECT_EQ(At(15, 26, 8), "39062501");  // total blocks, in 64 bits
  // At 240 characters a second this takes over 166 million seconds, so the time has to switch to
  // its form with hours to fit eight columns.
  const std::string long_time = At(13, 59, 8);
  EXPECT_NE(long_time.find('h'), std::string::npos) << long_time;
  // After a change of the line rate the efficiency still uses the rate of
  // start-up: 240 CPS is 100% of 2400 baud, not 25% of 9600.
  Port().ChangeBaud(9600);
  // 24000 bytes in 1820 ticks, at 18.2 ticks a second, is 240 a second. With ten bits a character
  // that makes 2400 bits a second.
  p.Done(24000, 1820);
  Later();
  ReceiveProgressWindow(p, false, false);
  EXPECT_EQ(At(5, 24, 9), "240 CPS  ");
  EXPECT_EQ(At(5, 33, 5), "100% ");
  // 300000 CPS at 115200: the rate fits its field, the percentage too.
  app_->StartupBaud = 115200;
  // 5,460,000 * 18.2 / 331 is about 300,217 a second. Divided by 1024 this gives 293K, and ten
  // times the rate over 115200 gives 2606%.
  p.Done(5'460'000, 331);
  Later();
  ReceiveProgressWindow(p, false, false);
  EXPECT_EQ(At(5, 24, 9), "293K CPS ");
  EXPECT_EQ(At(5, 33, 5), "2606%");
  EXPECT_EQ(At(12, 26, 8), " 5460000");
  // A shorter time after a longer one: no digits of the old one stay.
  p.File("x1k.bin", 51200);
  p.Done(0, 0);
  Later();
  ReceiveProgressWindow(p, false, false);
  // 51200 bytes at 240 a second are 213 seconds. The time left comes from CharsPerSec and not from
  // the measured rate, which is 0 here since no ticks have passed.
  EXPECT_EQ(At(13, 59, 8), "3:33    ");
  p.Done(51200, 100);
  Later();
  ReceiveProgressWindow(p, false, false);
  EXPECT_EQ(At(13, 59, 8), "0:00    ");
  ReceiveProgressWindow(p, false, true);
}

// A line with no rate of its own (a program, a socket, a pty) runs as fast
// as the host: no efficiency against the start-up rate, and the time left
// from the rate measured so far. A serial device keeps the line's figures.
TEST_F(ProgressWindowTest, LinesWithoutARateShowNaAndTheMeasuredTimeLeft) {
  const struct {
    bool has_rate;
    std::string efficiency;
    std::string left;  // 76,000 bytes to go
  } cases[] = {
      {false, "N/A  ", "0:32    "},  // at the 2,400 CPS measured
      {true, "1000%", "5:16    "},  // at the 240 CPS of the line's rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.has_rate);
    app_->LineStateOf = [&](uint8_t) {
      LineState state;
      state.has_rate = c.has_rate;
      return state;
    };
    for (auto window : {SendProgressWindow, ReceiveProgressWindow}) {
      FakeEngine p(Port(), ProtocolType::Zmodem, CheckType::Crc32, 1024, true);
      p.File("f.bin", 100000);
      p.CharsPerSec = 240;
      p.Done(24000, 182);  // ten seconds
      window(p, true, false);
      const bool sending = window == SendProgressWindow;
      EXPECT_EQ(At(5, 24, 9), "2400 CPS ");
      EXPECT_EQ(At(5, 33, 5), c.efficiency);
      EXPECT_EQ(At(sending ? 4 : 13, 59, 8), c.left);
      window(p, false, true);
    }
  }
}

// Through a handshake or a stall no data flows and the engine reports
// nothing, but it asks whether to abort while it waits: the windows'
// elapsed time moves on once a second meanwhile.
TEST_F(ProgressWindowTest, ElapsedTimeTicksWhileNoDataFlows) {
  for (auto window : {SendProgressWindow, ReceiveProgressWindow}) {
    const bool sending = window == SendProgressWindow;
    FakeEngine p(Port(), ProtocolType::Ymodem, CheckType::Crc16, 1024, true);
    p.File("f.bin", 100000);
    window(p, true, false);
    EXPECT_EQ(At(sending ? 6 : 12, 59, 8), "0:00    ");
    clock_.Advance(5 * 18 + 2);
    AbortHook();
    EXPECT_EQ(At(sending ? 6 : 12, 59, 8), "0:05    ");
    // Data then flows again, timed by the engine from its first block.
    p.Done(2048, 18);
    window(p, false, false);
    EXPECT_EQ(At(sending ? 6 : 12, 59, 8), "0:05    ");
    window(p, false, true);
  }
}

TEST_F(ProgressWindowTest, AnUnknownDateShowsNa) {
  FakeEngine p(Port(), ProtocolType::Ymodem, CheckType::Crc16, 1024, true);
  p.File("y.bin", 100);
  ReceiveProgressWindow(p, true, false);
  EXPECT_EQ(At(5, 53, 14), "N/A           ");
  EXPECT_EQ(At(6, 53, 14), "100           ");
  // Known at the end of the file: 2026-12-22 10:30.
  p.FileDate = (uint32_t{(2026 - 1980) << 9 | 12 << 5 | 22} << 16) | (10 << 11 | 30 << 5);
  p.Done(100, 5);
  Later();
  ReceiveProgressWindow(p, false, false);
  EXPECT_EQ(At(5, 53, 14), "12/22/26 10:30");
  ReceiveProgressWindow(p, false, true);

  // Zmodem dates are seconds since 1970, unlike the packed form used for Ymodem above. 315532800
  // is the first second of 1980 in UTC, so the two middle cases lie one second on either side of
  // the limit. Zero means unknown in both forms.
  struct Case {
    ProtocolType type;
    int64_t date;
    bool known;
  } cases[] = {{ProtocolType::Zmodem, 0, false},
               {ProtocolType::Zmodem, 315532799, false},  // before 1980
               {ProtocolType::Zmodem, 315532800, true},
               {ProtocolType::Ymodem, 0, false}};
  for (const Case& c : cases) {
    FakeEngine q(Port(), c.type, CheckType::Crc32, 1024, true);
    q.FileDate = c.date;
    EXPECT_EQ(FileDateText(q) != "N/A", c.known) << c.date;
  }
}

TEST_F(ProgressWindowTest, TheBatchBarFillsAcrossTheBatch) {
  FakeEngine p(Port(), ProtocolType::Ymodem, CheckType::Crc16, 1024, true);
  p.InstallLogProc(LogHook);
  p.CharsPerSec = 240;
  UploadBatch batch(2000);
  auto bar = [&](int row) {
    const std::string cells = At(row, 20, 40);
    return static_cast<int>(std::count(cells.begin(), cells.end(), '\xB2'));
  };
  p.File("one.txt", 1000);
  SendProgressWindow(p, true, false);
  EXPECT_EQ(bar(9), 0);
  EXPECT_EQ(At(5, 59, 4), "0:08");  // batch time left: 2000 bytes at 240 CPS
  p.Done(500, 40);
  Later();
  SendProgressWindow(p, false, false);
  EXPECT_EQ(bar(8), 20);
  EXPECT_EQ(bar(9), 10);
  p.Done(1000, 80);
  LogHook(p, LogCode::FileSent);
  EXPECT_EQ(batch.BytesDone, 1000);
  p.File("two.txt", 1000);
  SendProgressWindow(p, false, false);  // a new file is drawn at once
  EXPECT_EQ(At(12, 26, 12), "TWO.TXT     ");
  EXPECT_EQ(bar(8), 0);
  EXPECT_EQ(bar(9), 20);
  p.Done(1000, 80);
  LogHook(p, LogCode::FileSent);
  Later();
  SendProgressWindow(p, false, false);
  EXPECT_EQ(bar(9), 40);
  SendProgressWindow(p, false, true);
}

// Progress calls may come far more often than the screen is worth redrawing. An ordinary update is
// dropped until two ticks have passed since the last one drawn, about nine redraws a second, while
// a changed name or size goes through at once.
TEST_F(ProgressWindowTest, RedrawsAtMostTenTimesASecondButAlwaysStartAndEnd) {
  FakeEngine p(Port(), ProtocolType::Xmodem, CheckType::Checksum, 128, false);
  p.File("t.bin", 10000);
  SendProgressWindow(p, true, false);
  EXPECT_EQ(At(13, 58, 8), "       0");
  p.Done(128, 1);
  SendProgressWindow(p, false, false);  // too soon: nothing drawn
  EXPECT_EQ(At(13, 58, 8), "       0");
  clock_.Advance(1);
  p.Done(256, 2);
  SendProgressWindow(p, false, false);
  EXPECT_EQ(At(13, 58, 8), "       0");
  clock_.Advance(1);
  SendProgressWindow(p, false, false);  // two ticks since the last redraw
  // The window reads the engine's present state when it draws, so 128 is skipped altogether and
  // 256 appears.
  EXPECT_EQ(At(13, 58, 8), "     256");
  // A file's size becoming known, or a new file, is drawn at once.
  p.File("t.bin", 0);
  SendProgressWindow(p, false, false);
  EXPECT_EQ(At(12, 58, 8), "       0");
  p.File("t.bin", 777);
  SendProgressWindow(p, false, false);
  EXPECT_EQ(At(12, 58, 8), "     777");
  p.File("u.bin", 500);
  SendProgressWindow(p, false, false);
  EXPECT_EQ(At(12, 26, 12), "U.BIN       ");
  SendProgressWindow(p, false, true);
  EXPECT_EQ(PopupStack.Count, 1);
}

TEST_F(ProgressWindowTest, OneWindowPerTransferAndNothingWithout) {
  FakeEngine p(Port(), ProtocolType::Xmodem, CheckType::Checksum, 128, false);
  p.File("t.bin", 100);
  const std::string before = Row(13);
  // Updates without a preceding start must not open a window or write on the terminal's screen.
  SendProgressWindow(p, false, false);  // no window open: nothing drawn
  ReceiveProgressWindow(p, false, false);
  EXPECT_EQ(Row(13), before);
  EXPECT_EQ(PopupStack.Count, 1);
  SendProgressWindow(p, true, false);
  SendProgressWindow(p, true, false);  // a second start reuses the window
  // The terminal window and a single progress window. A second one pushed by the repeated start
  // would stay behind after the transfer.
  EXPECT_EQ(PopupStack.Count, 2);
  CloseProgressWindows();  // as the command does when the engine returns
  EXPECT_EQ(PopupStack.Count, 1);
  EXPECT_TRUE(platform::Screen().CursorVisible());
  // Closing has to restore the terminal text under the window as well as the cursor.
  EXPECT_EQ(Row(13), before);
}

TEST_F(ProgressWindowTest, LogMessagesAreHeldWithoutStoppingTheTransfer) {
  FakeEngine p(Port(), ProtocolType::Ymodem, CheckType::Crc16, 1024, true);
  p.File("in.bin", 100);
  p.InstallProgressProc(ReceiveProgressWindow);
  ReceiveProgressWindow(p, true, false);
  const int32_t start = clock_.Ticks();
  // The hook takes the error number and text from this global, so it must be set before the call.
  LastStatus = ecode::kCancelRequested;
  LogHook(p, LogCode::ReceiveFailed);
  EXPECT_EQ(clock_.Ticks(), start);  // no wait
  EXPECT_NE(Row(23).find("Receive FAILED! Error: 9902 (Cancel requested)"), std::string::npos) << Row(23);
  // 72 ticks are just under 4 seconds, so the message must still be there. The 36 more below make
  // 108 ticks, beyond the 91 that 5 seconds take.
  clock_.Advance(4 * 18);
  ReceiveProgressWindow(p, false, false);
  EXPECT_NE(Row(23).find("Receive FAILED!"), std::string::npos);
  clock_.Advance(2 * 18);
  // No timer clears the row here: the message goes when a progress call finds its time over.
  ReceiveProgressWindow(p, false, false);  // its 5 s are over
  EXPECT_EQ(Row(23), std::string(80, ' '));
  LastStatus = 0;
  // A hundred messages in a row must not move the virtual clock. A pause after each would hold up
  // the transfer.
  for (int i = 0; i < 100; ++i) LogHook(p, LogCode::FileReceived);
  EXPECT_EQ(clock_.Ticks(), start + 6 * 18);
  EXPECT_NE(Row(23).find("Receive file ok"), std::string::npos);
  ReceiveProgressWindow(p, false, true);
}

// Checks the number formatting without a window. Each text has a fixed width, so a new value
// overwrites the old one completely, and values too long for their field are divided by 1024 and
// given a unit letter.
TEST(ProgressFiguresTest, BlocksThroughputAndEfficiency) {
  // 1024 / 128 is 8, and one block is added. An empty file or a block length of 0 gives 0, which
  // also avoids the division by zero.
  EXPECT_EQ(TotalBlocks(1024, 128), 9);
  EXPECT_EQ(TotalBlocks(0, 128), 0);
  EXPECT_EQ(TotalBlocks(1024, 0), 0);
  // With no ticks elapsed the rate is 0 and not a division by zero; a baud rate of 0 is treated
  // alike further down.
  EXPECT_EQ(ThroughputText(Throughput(5000, 0)), "0 CPS    ");
  EXPECT_EQ(EfficiencyText(Throughput(5000, 0), 2400), "  0% ");
  EXPECT_DOUBLE_EQ(Throughput(182, 182), 18.2);
  EXPECT_EQ(ThroughputText(240.9), "240 CPS  ");
  EXPECT_EQ(ThroughputText(99999.0), "99999 CPS");
  // 300000 needs six digits where five fit, so it is divided by 1024: 292.97, cut to 292. Rates
  // are cut and not rounded, as 240.9 above shows, while percentages are rounded.
  EXPECT_EQ(ThroughputText(300000.0), "292K CPS ");
  EXPECT_EQ(EfficiencyText(240.0, 2400), "100% ");
  EXPECT_EQ(EfficiencyText(12.0, 2400), "  5% ");
  EXPECT_EQ(EfficiencyText(10.79, 2400), "  4% ");  // 4.496 rounds down
  EXPECT_EQ(EfficiencyText(10.8, 2400), "  5% ");   // 4.5 rounds up
  EXPECT_EQ(EfficiencyText(12.0, 0), "  0% ");
  // 300000 characters are 3,000,000 bits, 1250 times the line rate. The resulting 125000% is
  // divided by 1024 to give 122K.
  EXPECT_EQ(EfficiencyText(300000.0, 2400), "122K%");
  EXPECT_EQ(FitNumber(12345678, 8), "12345678");
  EXPECT_EQ(FitNumber(123456789, 8), " 120563K");
  // The unit letter takes one of the eight columns. In K this value still has 11 digits, and in M
  // it has 8, one too many with the letter, so it goes on to G.
  EXPECT_EQ(FitNumber(40'000'000'000'000, 8), "  37252G");
  // A negative time left is shown as zero.
  EXPECT_EQ(TimeText(-5), "0:00    ");
  EXPECT_EQ(TimeText(75), "1:15    ");
  // 1000 minutes are 16 hours and 40 minutes. In this form the seconds are left out.
  EXPECT_EQ(TimeText(1000 * 60), "16h40   ");
}

}  // namespace
}  // namespace talvern::apptest
