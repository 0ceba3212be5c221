/*
 * Drives the upload and download commands from the protocol menu to the closing message with
 * scripted keys, then checks the screen, the bytes sent and the line settings. Keys and idle polls
 * are queued before a command is called and used up in that order, so the queue must hold each
 * answer the command will ask for, down to the space that dismisses a failure message. The screen
 * seen at a key is kept, which lets a test look at a menu or window that has since closed. The
 * last two tests call the progress windows directly with engine fields set by hand.
 */
#include "app/transfer_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/progress_windows.h"
#include "transfer/ascii_engine.h"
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
  // The arguments are in QueryLine's order, parity before data bits: 4800, 2, 7, 1 means parity
  // code 2 with seven data bits. EXPECT is used so that one wrong setting does not hide the
  // others.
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
  // Escape must give a null engine, so the type, length and batch flag in its row are never
  // compared.
  const Case cases[] = {
      {"1", true, ProtocolType::Xmodem, 128, false},   {"2", true, ProtocolType::Xmodem1K, 1024, false},
      {"3", true, ProtocolType::Ymodem, 1024, true},   {"4", true, ProtocolType::YmodemG, 1024, true},
      {"6", true, ProtocolType::Kermit, 80, true},     {"7", true, ProtocolType::Ascii, 60, false},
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
    if (c.type == ProtocolType::Ascii) {
      EXPECT_NE(p->Options & transfer_option::kStopAtCtrlZ, 0);
      EXPECT_EQ(static_cast<AsciiEngine&>(*p).CharDelay, 0);
      EXPECT_EQ(static_cast<AsciiEngine&>(*p).LineDelay, 0);
    }
  }
  // Screen 0 is the one shown when the first key was read, so these rows belong to the upload
  // menu. The substr offsets count from 0: 25 is screen column 26.
  EXPECT_NE(keys_.Shown(0, 8).find("Select Upload Protocol"), std::string::npos);
  EXPECT_EQ(keys_.Shown(0, 10).substr(25, 22), "  Available Protocols:");
  EXPECT_EQ(keys_.Shown(0, 15).substr(25, 19), "    5 - ZMODEM  (ba");
  EXPECT_EQ(keys_.Shown(0, 18).substr(25, 16), "  Enter choice: ");
  // Other keys beep and the menu keeps waiting.
  const uint64_t bells = Bells();
  // The x is refused with a single bell and the 3 is then taken by the same call.
  Type("x3");
  EXPECT_NE(SelectProtocol(kSelectDownload), nullptr);
  EXPECT_EQ(Bells(), bells + 1);
}

TEST_F(TransferCommandTest, TheLineIsEightNoneOneForTheTransferOnly) {
  Port().ConfigureLine(4800, 2, 7, 1);
  {
    // The guard changes the framing but keeps the baud rate, and its destructor puts the old
    // framing back. The inner braces end its life before the second check.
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
  // Both refusals must leave the odd framing as it was and send nothing, not even a first protocol
  // byte.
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
  // Queued behind the idle polls, so it is read after the timeout and dismisses the failure
  // message.
  Type(" ");
  UploadCommand();
  EXPECT_TRUE(keys_.EverShown("Upload failed: "));
  LineIs(4800, 2, 7, 1);
  EXPECT_EQ(app_->TransferDirection, kUploadDirection);
}

TEST_F(TransferCommandTest, TheLineIsEightNoneOneWhateverTheOutcome) {
  const std::string text = "typed\rtext\r";
  std::ofstream(Path("a.txt")) << text;
  struct Case {
    const char* what;
    std::function<void()> command;
    std::string keys;
    int idle_polls;  // before the next key
    std::string after;
    std::string shown;
  } cases[] = {
      {"success", UploadCommand, "7" + Path("a.txt") + "\r", 0, "", ""},
      {"failure", DownloadCommand, "1" + Path("in.bin") + "\r", 100000, " ", "Download failed: "},
      {"user abort", UploadCommand, "7" + Path("a.txt") + "\r", 5, "\x1b ", "Upload failed: Cancel requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Port().ConfigureLine(4800, 2, 7, 1);
    Port().TakeOutput();
    // One group per byte, data bits, parity, stop bits: 8N1 adds "801 ", while the line's own
    // framing would add "721 ". A single byte sent too early or too late therefore brings in a 7
    // or a 2, which the search below finds.
    std::string framing;  // the line's framing when each byte went out
    Port().OnWrite([&](uint8_t) {
      int32_t b;
      uint8_t p, d, st;
      Port().QueryLine(b, p, d, st, false);
      framing += std::to_string(d) + std::to_string(p) + std::to_string(st) + " ";
    });
    Type(c.keys);
    // The polls must go between the two sets of keys: they let the transfer run, or time out,
    // before the Escape or the space is seen.
    if (c.idle_polls) keys_.keys.PushIdlePolls(c.idle_polls);
    Type(c.after);
    c.command();
    if (c.shown.empty()) {
      EXPECT_FALSE(keys_.EverShown("failed"));
      EXPECT_EQ(Port().TakeOutput(), text);
    } else {
      EXPECT_TRUE(keys_.EverShown(c.shown)) << c.shown;
    }
    // Without this check a command that sent nothing would pass the framing test below.
    EXPECT_FALSE(framing.empty());
    EXPECT_EQ(framing.find_first_not_of("801 "), std::string::npos) << framing;
    LineIs(4800, 2, 7, 1);
  }
}

TEST_F(TransferCommandTest, PgUpAsciiTypesTheTextFileUpToItsCtrlZ) {
  // The \x1A escape ends at the n because that is no hex digit. Text starting with a to f or a
  // digit would be swallowed into the escape.
  std::ofstream(Path("t.txt")) << "first line\rsecond\r\x1Anot this";
  Type("7" + Path("t.txt") + "\r");
  UploadCommand();
  EXPECT_EQ(Port().TakeOutput(), "first line\rsecond\r");
  EXPECT_EQ(UploadBatch::Running(), nullptr);  // the batch ended with the command
}

TEST_F(TransferCommandTest, TheSendWindowKnowsTheBatchBeforeTheFirstByte) {
  // Two files of 24000 bytes give the 48000 that the time estimate must cover, though only the
  // first file has been opened for sending at most.
  for (const char* name : {"b1.bin", "b2.bin"}) std::ofstream(Path(name)) << std::string(24000, 'x');
  std::filesystem::create_directory(Path("b3.dir"));  // a directory adds nothing
  Type("3" + Path("b*") + "\r");
  keys_.keys.PushIdlePolls(50);
  Type("x");  // read by the abort check while the sender waits: the screen is recorded
  keys_.keys.PushIdlePolls(100000);
  Type(" ");
  UploadCommand();
  // The last screen belongs to the space that dismisses the failure message, so the one before it
  // belongs to the "x".
  const std::size_t n = keys_.screens.size() - 2;  // the screen when "x" was read
  // 48000 bytes at 240 CPS with YMODEM's overhead: minutes, not 0:00.
  EXPECT_EQ(keys_.Shown(n, 5).substr(58, 4), "9:52") << keys_.Shown(n, 5);
  EXPECT_EQ(UploadBatch::Running(), nullptr);
}

TEST_F(TransferCommandTest, AFailedDownloadLeavesNoEmptyFileOfItsOwn) {
  struct Case {
    bool existed;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    const std::string name = Path(c.existed ? "there.bin" : "new.bin");
    if (c.existed) std::ofstream(name) << "old";
    // The y answers the extra question asked when the file already exists. For a new name it would
    // be a stray key in the queue.
    Type("1" + name + "\r" + (c.existed ? "y" : ""));
    keys_.keys.PushIdlePolls(100000);  // no sender
    Type(" ");
    DownloadCommand();
    EXPECT_TRUE(keys_.EverShown("Download failed: Timed out waiting for data"));
    EXPECT_EQ(std::filesystem::exists(name), c.existed) << name;
  }
}

TEST_F(TransferCommandTest, ABatchDownloadAsksNoName) {
  // A leftover name is planted so that the empty name checked below shows the command cleared it.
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
  // Written where the window will cover it, to show at the end that closing restores the
  // background.
  platform::Screen().WriteAt(9, 2, "under the window", 0x07);
  // The two flags mark the first and the last call: true, false opens the window, false, false
  // updates it and false, true closes it.
  SendProgressWindow(p, true, false);
  // Rows and columns count from 1 as on the screen, hence the column - 1.
  auto at = [](int row, int column, std::size_t n) { return platform::Screen().RowBytes(row).substr(column - 1, n); };
  EXPECT_NE(Row(2).find("Sending"), std::string::npos);
  EXPECT_EQ(at(4, 12, 11), "Protocol  :");
  EXPECT_EQ(at(4, 24, 14), "Xmodem (Crc16)");
  // The path is cut to its last part, put in capitals and padded to twelve characters.
  EXPECT_EQ(at(12, 12, 27), "Sending \xAF    [REPORT.TXT  ]");
  EXPECT_EQ(at(12, 58, 8), "    1024");
  // 1024 / 128 is 8 blocks of data; the total shows one more than that, the blocks left do not.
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
  // 91 ticks at about 18.2 a second are 5 s, so 512 / 5 gives 102 CPS. 2400 baud carries 240
  // characters a second, and 102 / 240 is 42.5%, shown as 43.
  p.ElapsedTicks = 91;
  // Lets a full redraw interval pass, so that the next call is due to draw the new figures.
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
  // No file size is set here, as XMODEM does not tell the receiver one.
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
