#include "app/terminal_loop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/command_keys.h"
#include "app_fixture.h"

namespace talvern::apptest {
namespace {

class TerminalLoopTest : public AppTest {
 protected:
  void SetUp() override {
    OpenDefaults();
    // The loop opens its own window.
    ClosePopup(app_->TerminalWindow);
    PopupStack.Entries[0] = nullptr;
  }
  // Lets the loop take what was fed, then quits.
  void QuitAfterDraining() {
    // The idle polls must come before Alt-X: they give the loop passes without a key in which it
    // can read the fed bytes.
    keys_.keys.PushIdlePolls(200);
    Extended(scan_code::kAltX);
    Type("y");
  }
  platform::ScreenCell Cell(int x, int y) { return platform::Screen().CellAt(x, y); }
};

TEST_F(TerminalLoopTest, PlainTextShowsEscapeSequencesAsCharacters) {
  app_->AnsiMode = false;
  Port().Feed("\x1b[31mAB");
  QuitAfterDraining();
  TerminalLoop();
  // Escape, the four characters "[31m" and "AB" fill seven cells, so A stands in column 6 and
  // keeps the plain attribute 0x07.
  EXPECT_EQ(Row(2).substr(0, 7), "\x1b[31mAB");
  EXPECT_EQ(Cell(6, 2).attr, 0x07);
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(TerminalLoopTest, AnsiModeColoursTheText) {
  Port().Feed("\x1b[31mAB\x1b[0m");
  QuitAfterDraining();
  TerminalLoop();
  // The sequence takes up no cells here, so A is in column 1.
  EXPECT_EQ(Row(2).substr(0, 2), "AB");
  EXPECT_NE(Cell(1, 2).attr, 0x07);
  EXPECT_EQ(Cell(1, 2).attr & 0x0F, Cell(2, 2).attr & 0x0F);
}

// The same input goes through both settings. The capture keeps the escape sequence as raw bytes
// even though the screen interprets it; the setting decides whether an LF follows the CR, in the
// file and on the screen alike.
TEST_F(TerminalLoopTest, CaptureTakesRawBytesAndAnLfAfterCrWhenAsked) {
  struct Case {
    bool cr_to_crlf;
    std::string file;
  };
  for (const Case& c : {Case{true, "\x1b[1ma\r\nb"}, Case{false, "\x1b[1ma\rb"}}) {
    platform::ResetScreen();
    ResetPopupStack();
    app_->CrToCrLf = c.cr_to_crlf;
    const std::string name = Path(c.cr_to_crlf ? "crlf.txt" : "cr.txt");
    app_->Capture.OpenCaptureFile(name, false);
    Port().Feed("\x1b[1ma\rb");
    QuitAfterDraining();
    TerminalLoop();
    // On the screen the LF moved b to the next row.
    EXPECT_EQ(Row(c.cr_to_crlf ? 3 : 2)[0], 'b');
    ClosePopup(app_->TerminalWindow);
    // Closed before reading, so that everything captured is in the file. The read is binary to
    // keep CR and LF apart.
    app_->Capture.CloseCaptureFile();
    std::ifstream in(name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file);
  }
}

TEST_F(TerminalLoopTest, TypedKeysAndExtendedKeysAreSent) {
  Port().answer_ok = false;
  app_->AnsiMode = false;  // extended keys as scan codes
  Type("hi\r");
  Extended(0x48);  // Up arrow: its scan code, "H"
  Extended(0x41);  // F7, not a command
  app_->ShowOutgoing = true;
  // Without the added LF the typed CR would only return to column 1, and "HA" would overwrite "hi"
  // on row 2 instead of landing on row 3.
  app_->CrToCrLf = true;
  Extended(scan_code::kAltX);
  Type("y");
  TerminalLoop();
  EXPECT_EQ(Port().TakeOutput(), "hi\rHA");
  EXPECT_EQ(Row(2).substr(0, 2), "hi");
  EXPECT_EQ(Row(3).substr(0, 2), "HA");
}

TEST_F(TerminalLoopTest, CursorEditingAndFunctionKeysSendXtermSequencesInAnsiMode) {
  struct Case {
    uint8_t scan;
    std::string ansi;
  };
  // The entry without a sequence stays last: with ANSI on it is the first byte echoed, so finding
  // it in column 1 shows that none of the sequences before it reached the screen.
  const Case cases[] = {
      {0x48, "\x1b[A"},    {0x50, "\x1b[B"},    {0x4D, "\x1b[C"},     {0x4B, "\x1b[D"},    {0x47, "\x1b[H"},
      {0x4F, "\x1b[F"},    {0x52, "\x1b[2~"},   {0x53, "\x1b[3~"},    {0x41, "\x1b[18~"},  {0x42, "\x1b[19~"},
      {0x43, "\x1b[20~"},  {0x44, "\x1b[21~"},  {0x85, "\x1b[23~"},   {0x86, "\x1b[24~"},  {0x73, "\x1b[1;5D"},
      {0x74, "\x1b[1;5C"},
      {0x77, "\x77"},  // Ctrl-Home has no sequence here: its scan code
  };
  for (bool ansi : {true, false}) {
    platform::ResetScreen();
    ResetPopupStack();
    app_->AnsiMode = ansi;
    app_->ShowOutgoing = true;
    for (const Case& c : cases) Extended(c.scan);
    Extended(scan_code::kAltX);
    Type("y");
    TerminalLoop();
    std::string expected;
    for (const Case& c : cases) expected += ansi ? c.ansi : std::string(1, static_cast<char>(c.scan));
    EXPECT_EQ(Port().TakeOutput(), expected) << (ansi ? "ANSI on" : "ANSI off");
    // A sequence is not echoed; a scan code byte is, as a character.
    EXPECT_EQ(Row(2).substr(0, 1), ansi ? "\x77" : "H") << (ansi ? "ANSI on" : "ANSI off");
    ClosePopup(app_->TerminalWindow);
  }
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

// A Linux host erases with DEL and reads Meta keys as ESC and the letter;
// the PC's ^H and scan codes are what ANSI mode off still sends.
TEST_F(TerminalLoopTest, BackspaceAndAltLettersSendWhatAnXtermSends) {
  struct Case {
    bool ansi;
    bool ctrl_h;
    std::string sent;
  };
  const Case cases[] = {
      {true, false, "\x7f\x1b" "f\x1b" "b\x1b" "1"},
      {true, true, "\x08\x1b" "f\x1b" "b\x1b" "1"},
      {false, false, "\x08\x21\x30\x78"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ansi) + std::to_string(c.ctrl_h));
    platform::ResetScreen();
    ResetPopupStack();
    Port().answer_ok = false;
    app_->AnsiMode = c.ansi;
    app_->BackspaceSendsCtrlH = c.ctrl_h;
    Type("\x08");
    Extended(0x21);  // Alt-F
    Extended(0x30);  // Alt-B: BREAK, a command, so nothing is sent
    Extended(0x78);  // Alt-1
    Extended(scan_code::kAltX);
    Type("y");
    TerminalLoop();
    std::string expected = c.sent;
    if (c.ansi) {
      expected.erase(expected.find("\x1b" "b"), 2);
    } else {
      expected.erase(2, 1);
    }
    EXPECT_EQ(Port().TakeOutput(), expected);
    ClosePopup(app_->TerminalWindow);
  }
}

// Keys on a line whose far end ended are not sent into nothing: the message
// row says so, and Alt-O opens the line again with the same settings.
TEST_F(TerminalLoopTest, AKeyOnAnEndedLineSaysSoAndAltOOpensItAgain) {
  Port().answer_ok = false;
  Port().ConfigureLine(115200, 0, 8, 1);
  bool ended = true;
  int reopened = 0;
  app_->LineStateOf = [&](uint8_t) {
    LineState line;
    if (ended) line.ended = "the program ended with status 0";
    return line;
  };
  app_->ReopenLine = [&](uint8_t port) {
    EXPECT_FALSE(app_->TerminalUart.IsOpen()) << "the port is closed while its line is replaced";
    EXPECT_EQ(port, 0);
    ++reopened;
    ended = false;
    return std::string();
  };
  std::string refused_row, status_before;
  app_->UploadCommand = [&] {
    refused_row = Row(23);
    status_before = Row(24);
  };
  Type("x");
  Extended(scan_code::kPgUp);
  Extended(scan_code::kAltO);
  Type("y");
  Extended(scan_code::kAltX);
  Type("y");
  const int opens_before = opens_;
  TerminalLoop();
  EXPECT_NE(refused_row.find("COM1 closed: Alt-O opens it again"), std::string::npos) << refused_row;
  EXPECT_EQ(status_before.substr(0, 44), "COM1 closed: the program ended with status 0");
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(opens_, opens_before + 1);
  EXPECT_EQ(Port().TakeOutput(), "y") << "only the key after the reopening went out";
  EXPECT_EQ(Row(24).substr(0, 26), "COM1 opened at 115200 N 8 ");
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(TerminalLoopTest, TheStatusLineFollowsDtrAndRtsAfterACommandLeavesThemChanged) {
  // Flow control holds the sender while a dialog keeps the loop away, and
  // lets it go once the loop reads again.
  app_->UploadCommand = [&] {
    Port().SetControlLines(true, false);
    DrawStatusLine();
    // Changed again after the drawing, so the status row is out of date when the command returns
    // and the loop itself has to refresh it.
    Port().SetControlLines(true, true);
  };
  std::string after_command;
  // Reads the row from inside a second command, while the loop is still running. The three idle
  // polls queued between the commands give the loop time to redraw.
  app_->DownloadCommand = [&] { after_command = Row(24); };
  Extended(scan_code::kPgUp);
  keys_.keys.PushIdlePolls(3);
  Extended(scan_code::kPgDn);
  Extended(scan_code::kAltX);
  Type("y");
  TerminalLoop();
  EXPECT_NE(after_command.find("DTR is On  RTS is On "), std::string::npos) << after_command;
}

TEST_F(TerminalLoopTest, AKeyIsDroppedWhileTheOutputBufferIsFull) {
  Port().HoldOutput(true);  // the line sends nothing meanwhile
  // Exactly as many bytes as there is room for, so the buffer is full without the write itself
  // overflowing.
  const std::string queued(Port().OutputRoom(), 'q');
  uint16_t written = 0;
  Port().WriteBlockDirect(reinterpret_cast<const uint8_t*>(queued.data()), uint16_t(queued.size()), written);
  ASSERT_FALSE(Port().CanWrite());
  app_->ShowOutgoing = true;
  Type("k");
  Extended(scan_code::kAltX);
  Type("y");
  TerminalLoop();
  // Dropping the key is not an error. The output check at the end also shows that it was not kept
  // for later.
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(Row(2).substr(0, 1), " ");  // not shown as sent either
  Port().HoldOutput(false);
  EXPECT_EQ(Port().TakeOutput(), queued);
}

TEST_F(TerminalLoopTest, PageKeysRunTheTransferCommandsAndSendNothing) {
  int uploads = 0, downloads = 0;
  Extended(scan_code::kPgUp);
  Extended(scan_code::kPgDn);
  Extended(scan_code::kPgDn);
  Extended(scan_code::kAltX);
  Type("y");
  app_->UploadCommand = [&] { ++uploads; };
  app_->DownloadCommand = [&] { ++downloads; };
  TerminalLoop();
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(downloads, 2);
  EXPECT_EQ(Port().TakeOutput(), "");
}

TEST_F(TerminalLoopTest, QuitNeedsAYes) {
  Extended(scan_code::kAltX);
  Type("n");
  Extended(scan_code::kAltX);
  Type("\r");  // default N
  Extended(scan_code::kAltX);
  Type("\x1b");
  // Sent to the port as ordinary text, which proves that the three refusals before it (n, Enter
  // and Escape) left the loop running.
  Type("k");
  Extended(scan_code::kAltX);
  Type("Y");
  TerminalLoop();
  EXPECT_EQ(Port().TakeOutput(), "k");
  // No keys left over and none missing: each prompt took exactly one answer.
  EXPECT_EQ(keys_.keys.Pending(), 0u);
  EXPECT_EQ(keys_.keys.Underruns(), 0);
  EXPECT_TRUE(keys_.EverShown("Do you really want to quit? "));
  EXPECT_EQ(Row(24).substr(0, 14), "COM1 opened at");
}

// An engine whose wait ended on the key may read a byte that came meanwhile
// instead of stopping: the key is asked for again, until the transfer ends.
TEST_F(TerminalLoopTest, AnAbortKeyHoldsUntilTheTransferEnds) {
  Port().SetModemStatus(modem_status::kDcd);
  NoteTransferStart(kDownloadDirection);
  Port().SetTransferActive(true);
  EXPECT_FALSE(AbortHook());
  Extended(scan_code::kCtrlPgUp);
  EXPECT_TRUE(AbortHook());
  EXPECT_TRUE(AbortHook()) << "asked again, no key";
  Port().SetTransferActive(false);
  EXPECT_FALSE(AbortHook()) << "the transfer is over";
  NoteTransferStart(kDownloadDirection);
  Port().SetTransferActive(true);
  EXPECT_FALSE(AbortHook()) << "the next transfer starts afresh";
  Port().SetTransferActive(false);
}

// Each direction has its own abort key: Ctrl-PgDn for 0 and Ctrl-PgUp for 1, the other one being
// ignored. Carrier loss aborts if the carrier was there at the start, so a transfer begun without
// one carries on.
TEST_F(TerminalLoopTest, AbortHookFollowsKeysDirectionAndCarrier) {
  struct Case {
    uint8_t direction;
    int key;  // -1 none; >= 0x100 extended
    bool carrier_at_start;
    bool carrier_now;
    bool abort;
  };
  const int kCtrlPgDn = 0x100 | scan_code::kCtrlPgDn;
  const int kCtrlPgUp = 0x100 | scan_code::kCtrlPgUp;
  const Case cases[] = {
      {0, -1, true, true, false},     {0, 27, true, true, true},        {1, 3, true, true, true},
      {0, kCtrlPgDn, true, true, true}, {1, kCtrlPgDn, true, true, false}, {1, kCtrlPgUp, true, true, true},
      {0, kCtrlPgUp, true, true, false}, {0, 'x', true, true, false},    {0, -1, true, false, true},
      {1, -1, false, false, false},   {1, 27, false, false, true},      {0, -1, false, true, false},
  };
  for (const Case& c : cases) {
    // The modem status has to be set before NoteTransferStart, which notes the carrier that
    // AbortHook later compares with.
    Port().SetModemStatus(c.carrier_at_start ? modem_status::kDcd : 0);
    NoteTransferStart(c.direction);
    Port().SetTransferActive(true);
    Port().SetModemStatus(c.carrier_now ? modem_status::kDcd : 0);
    // Bit 0x100 marks an extended key and the low byte is its scan code. Plain keys are below
    // 0x100 and -1 queues nothing.
    if (c.key >= 0x100) {
      Extended(static_cast<uint8_t>(c.key & 0xFF));
    } else if (c.key >= 0) {
      keys_.keys.Push(static_cast<uint8_t>(c.key));
    }
    EXPECT_EQ(AbortHook(), c.abort) << int(c.direction) << " " << c.key << " " << c.carrier_at_start
                                    << c.carrier_now;
    EXPECT_EQ(keys_.keys.Pending(), 0u);  // the key is consumed either way
    Port().SetTransferActive(false);
    EXPECT_FALSE(AbortHook());
  }
  // Outside a transfer a missing carrier does not abort (dialling waits).
  Port().SetModemStatus(0);
  EXPECT_FALSE(AbortHook());
}

TEST_F(TerminalLoopTest, ErrorHookShowsAsyncErrorsOutsideTransfers) {
  // The error message waits for a key, so one must be queued before the error is reported.
  Type(" ");
  const uint64_t bells = Bells();
  Port().ReportError(Reported(ecode::kOverrun));
  EXPECT_EQ(LastStatus, Reported(ecode::kOverrun));
  EXPECT_GT(Bells(), bells);
  ASSERT_EQ(keys_.screens.size(), 1u);
  EXPECT_NE(keys_.Shown(0, 23).find("Async Error: "), std::string::npos);
  EXPECT_EQ(Row(23), std::string(80, ' '));

  Port().SetTransferActive(true);
  Port().ReportError(Reported(ecode::kOverrun));
  EXPECT_EQ(keys_.screens.size(), 1u);  // nothing shown, no key read
  // During a transfer the plain code is stored, not the Reported() form seen above.
  EXPECT_EQ(LastStatus, ecode::kOverrun);
}

}  // namespace
}  // namespace talvern::apptest
