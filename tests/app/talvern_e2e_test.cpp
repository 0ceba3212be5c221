// TALVERN as its users run it: in an 80x25 terminal (tmux), keys typed,
// the screen read back.
#include <vector>

#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {


TEST_F(TalvernE2eTest, StartsWithBannerKeyLineAndStatusAndQuitsRestoringTheTerminal) {
  StartTalvern("");
  // This message is cleared during startup, so it has to be awaited before the finished screen is
  // checked.
  ASSERT_TRUE(tmux_.WaitFor("No config file found, using defaults")) << tmux_.Capture();
  ExpectStartupScreen();
  // Alt-X then N stays.
  tmux_.Keys("M-x");
  ASSERT_TRUE(tmux_.WaitFor("Do you really want to quit?"));
  tmux_.Keys("n");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Do you really") == std::string::npos; }));
  // The pane's shell writes rc once talvern has ended, so its absence shows the program is still
  // running.
  EXPECT_FALSE(fs::exists(InDir("rc")));
  Quit();
  ExpectTerminalRestored();
}

TEST_F(TalvernE2eTest, AShellOnThePtyShowsOutputAndColours) {
  StartTalvern("--com1=" + InDir("tty0"), FarEnd(InDir("tty0"), "PS1=\\$\\  sh -i"));
  ExpectStartupScreen(kVtStatus);
  tmux_.Type("echo hel\"\"lo-from-far-end\r");
  ASSERT_TRUE(tmux_.WaitFor("hello-from-far-end")) << tmux_.Capture();
  // The word is whole only in the output, never in the echoed command.
  tmux_.Type("printf '\\033[31mRED-''TEXT\\033[0m\\n'\r");
  EXPECT_TRUE(tmux_.WaitUntil([&](const std::string&) {
    return tmux_.Capture(true).find("\033[31mRED-TEXT") != std::string::npos;
  })) << tmux_.Capture(true);
  Quit();
}

TEST_F(TalvernE2eTest, ANewPtyIsNamedOnTheMessageRowAndNothingWritesOverTheScreen) {
  StartTalvern("--com1=pty");
  ASSERT_TRUE(tmux_.WaitFor("COM1 is pty /dev/")) << tmux_.Capture();
  ExpectStartupScreen(kVtStatus);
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
  // The status line takes the new rate while the dialog is still open, so this wait comes before
  // Escape.
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 9600 N 8 1")) << tmux_.Capture();
  tmux_.Keys("Escape");
  // The dialog must be gone before Quit, or Alt-X would go to the dialog instead of the terminal.
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("Port Parameters") == std::string::npos; }));
  Quit();
}

TEST_F(TalvernE2eTest, CaptureWritesTheBytesThatArrived) {
  const std::string payload = CaptureThePayload();
  tmux_.Keys("F4");
  ASSERT_TRUE(tmux_.WaitFor("Close the capture file?")) << tmux_.Capture();
  // Enter accepts the default answer, which closes the file.
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("CAPTURE is ON") == std::string::npos; }));
  // The file holds the raw bytes, escape sequence and control characters included, not the text as
  // the screen rendered it.
  EXPECT_EQ(ReadFile(InDir("cap.txt")), payload);
  Quit();
}

TEST_F(TalvernE2eTest, TerminateSignalWritesTheCaptureAndRestoresTheTerminal) {
  // Capture is left on, so the file is still open when the signal arrives.
  const std::string payload = CaptureThePayload();
  // TalvernPid returns 0 when it finds no process, and kill with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(TalvernPid(), 0);
  ::kill(TalvernPid(), SIGTERM);
  EXPECT_NE(ExitCode(), 0);
  ExpectTerminalRestored();
  EXPECT_EQ(ReadFile(InDir("cap.txt")), payload);
}

TEST_F(TalvernE2eTest, DosShellRunsAndReturnsToTheSameScreen) {
  // Alt-D below runs the shell that COMSPEC names.
  StartTalvern("", "", "COMSPEC=/bin/sh");
  ExpectStartupScreen();
  tmux_.Keys("M-d");
  // Keys typed before talvern's screen has gone could still reach the terminal instead of the
  // shell.
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("ANSI is ON") == std::string::npos; }))
      << tmux_.Capture();
  // The shell works out 6*7, so "42" appears in its output but not in the echoed command.
  tmux_.Type("echo inside-the-shell-$((6*7))\r");
  ASSERT_TRUE(tmux_.WaitFor("inside-the-shell-42")) << tmux_.Capture();
  tmux_.Type("exit\r");
  ExpectStartupScreen();
  // The shell's text must not remain on the screen that talvern puts back.
  EXPECT_EQ(tmux_.Capture().find("inside-the-shell-42"), std::string::npos);
  Quit();
  ExpectTerminalRestored();
}

TEST_F(TalvernE2eTest, AFileThatIsNotAConfigurationIsNamedAndTheDefaultsAreUsed) {
  // The explicit length is needed because the data contains zero bytes: without it the string
  // would end after two characters. Fifteen is one byte short of a full record.
  const std::string shorter("\x74\x76\x00\x60\x09\x00\x00\x00\x08\x01\x00\x00\x0A\x00\x77", 15);
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // talvern starts.
  std::ofstream(InDir("short.dat"), std::ios::binary) << shorter;
  StartTalvern("short.dat");
  EXPECT_TRUE(tmux_.WaitFor("Not a TALVERN configuration, using defaults: short.dat")) << tmux_.Capture();
  ExpectStartupScreen();
  Quit();
  ExpectTerminalRestored();
  EXPECT_EQ(ReadFile(InDir("short.dat")), shorter);
}

TEST_F(TalvernE2eTest, AnUnreadableConfigurationExitsOneWithTheMessageOnTheRestoredTerminal) {
  // A directory can be opened but not read, which takes the fatal path instead of the fallback to
  // defaults.
  fs::create_directory(InDir("dir.dat"));
  StartTalvern("dir.dat");
  EXPECT_EQ(ExitCode(), 1);
  ExpectTerminalRestored();
  // Looked for after the terminal is restored: a message printed on talvern's own screen would
  // vanish with it.
  EXPECT_TRUE(tmux_.WaitFor("Error reading dir.dat")) << tmux_.Capture();
}

TEST_F(TalvernE2eTest, APortThatWillNotOpenSaysWhichLineAndWhy) {
  StartTalvern("--com1=/nonexistent/ttyX");
  EXPECT_EQ(ExitCode(), 1);
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.WaitFor("Failed to open port")) << tmux_.Capture();
  // The text stops at the colon because the system's own error wording follows.
  EXPECT_TRUE(tmux_.WaitFor("COM1 is mapped to /nonexistent/ttyX: ")) << tmux_.Capture();
}

TEST_F(TalvernE2eTest, TerminateSignalRestoresTheTerminal) {
  StartTalvern("");
  ExpectStartupScreen();
  ASSERT_GT(TalvernPid(), 0);
  ::kill(TalvernPid(), SIGTERM);
  EXPECT_NE(ExitCode(), 0);
  ExpectTerminalRestored();
  // The status line has to leave the pane as well, since restored tty modes alone do not bring
  // back the old screen.
  EXPECT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("ANSI is ON") == std::string::npos; }))
      << tmux_.Capture();
}

TEST_F(TalvernE2eTest, VirtualModemDialsATcpEchoServerAndHangsUp) {
  ASSERT_NO_FATAL_FAILURE(DialServer("tee received.txt"));
  tmux_.Type("echoed-by-the-server\r");
  ASSERT_TRUE(tmux_.WaitFor("echoed-by-the-server")) << tmux_.Capture();
  // tee writes its output before its file.
  EXPECT_TRUE(tmux_.WaitUntil([&](const std::string&) {
    return ReadFile(InDir("received.txt")).find("echoed-by-the-server") != std::string::npos;
  })) << ReadFile(InDir("received.txt"));
  tmux_.Keys("F6");
  ASSERT_TRUE(tmux_.WaitFor("Hangup modem?")) << tmux_.Capture();
  tmux_.Keys("y");
  EXPECT_TRUE(WaitForFile(InDir("hung-up"))) << tmux_.Capture();
  Quit();
}

TEST_F(TalvernE2eTest, ARateChangeDuringACallKeepsDtrAndTheStatusLineShowsTheLinesAsTheyAre) {
  // After "go" the server waits, then sends more than the input buffer holds
  // while the dialog keeps the terminal from reading: flow control drops RTS.
  ASSERT_NO_FATAL_FAILURE(DialServer("head -c 2 >/dev/null; sleep 2; yes | head -c 20000; echo end-of-the-stream; cat"));
  // These two bytes satisfy "head -c 2"; the two-second sleep after it leaves time to open the
  // dialog before the stream begins.
  tmux_.Type("go");
  tmux_.Keys("F2");
  ASSERT_TRUE(tmux_.WaitFor("Select the parameter to set:")) << tmux_.Capture();
  tmux_.Keys("b");
  ASSERT_TRUE(tmux_.WaitFor("Enter the number of baud rate:")) << tmux_.Capture();
  tmux_.Keys("9");
  // The pattern stops after DTR, because the state of RTS depends on how full the input buffer is
  // at that moment.
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1 DTR is On ")) << tmux_.Capture();
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the stream fills the buffer
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitFor("end-of-the-stream")) << tmux_.Capture();
  // Once the dialog closes the terminal reads again and the buffer drains, so RTS must be back on.
  EXPECT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1 DTR is On  RTS is On   ANSI is ON")) << tmux_.Capture();
  // The call is still up, the modem heard no drop of DTR: the server echoes.
  tmux_.Type("still-connected\r");
  EXPECT_TRUE(tmux_.WaitFor("still-connected")) << tmux_.Capture();
  // The server creates this file when the call ends, so it must not exist yet.
  EXPECT_FALSE(fs::exists(InDir("hung-up")));
  EXPECT_EQ(tmux_.Capture().find("NO CARRIER"), std::string::npos) << tmux_.Capture();
  Quit();
}

// A peer on an exec: line that records every byte it gets. It puts its own
// pty in raw mode, whatever mode the line starts it in.
std::string RecordingPeer(const std::string& file) {
  // The ready message comes after stty, so waiting for it guarantees raw mode before the first key
  // is sent. The file name is relative to the test directory, where talvern runs.
  return "--com1=" + Quote("exec:stty raw -echo; echo peer-ready; exec cat > " + file);
}

TEST_F(TalvernE2eTest, CursorEditingAndFunctionKeysSendXtermSequencesWithAnsiOnAndScanCodesWithAnsiOff) {
  StartTalvern(RecordingPeer("keys.bin"));
  ExpectStartupScreen(kVtStatus);
  ASSERT_TRUE(tmux_.WaitFor("peer-ready")) << tmux_.Capture();
  const std::string keys = "Up Down Right Left Home End IC DC F7 F8 F9 F10 F11 F12 C-Left C-Right";
  const auto recorded_up_to_marker = [&](const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(InDir("keys.bin")).size() < want.size() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadFile(InDir("keys.bin"));
  };
  tmux_.Keys(keys);
  tmux_.Type("Z");
  const std::string ansi =
      "\033[A\033[B\033[C\033[D\033[H\033[F\033[2~\033[3~\033[18~\033[19~\033[20~\033[21~\033[23~\033[24~"
      "\033[1;5D\033[1;5CZ";
  EXPECT_EQ(recorded_up_to_marker(ansi), ansi);

  tmux_.Keys("F5");
  ASSERT_TRUE(tmux_.WaitFor("Toggle assorted options:")) << tmux_.Capture();
  tmux_.Keys("a");
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) {
    return s.find("Toggle assorted") == std::string::npos && s.find("VT is ON") == std::string::npos;
  })) << tmux_.Capture();
  tmux_.Keys(keys);
  tmux_.Type("Z");
  const std::string scan_codes = ansi + "HPMKGORSABCD\x85\x86stZ";
  EXPECT_EQ(recorded_up_to_marker(scan_codes), scan_codes);
  Quit();
}

TEST_F(TalvernE2eTest, TabsPrivateModesAndExtendedColoursFromAModernHost) {
  // What bash and full-screen programs send: bracketed paste around the
  // prompt, the cursor hidden and shown, the alternate screen, 256 colours.
  // The ANSI emulation takes the private modes and shows nothing of them.
  StartTalvern("--emulation=ansi --com1=" + Quote("exec:printf 'a\\tb\\tc\\r\\n\\033[?2004h\\033[?25l\\033[?1049h"
                                 "\\033[38;5;208morange\\033[0m\\033[?25h prompt$ '; sleep 60"));
  ExpectStartupScreen();
  ASSERT_TRUE(tmux_.WaitFor("prompt$")) << tmux_.Capture();
  EXPECT_EQ(tmux_.Row(2), "a       b       c") << tmux_.Capture();
  EXPECT_EQ(tmux_.Row(3), "orange prompt$") << tmux_.Capture();
  Quit();
}

// The far side sees a paste's brackets only while its program asks for
// them; after TALVERN has gone, the user's terminal pastes plain again.
TEST_F(TalvernE2eTest, PastesReachTheFarSideBracketedOnlyWhileItAsks) {
  StartTalvern("--com1=" + Quote("exec:stty -echo; printf 'brackets-on\\033[?2004h\\r\\n'; read a; "
                                 "printf '%s\\n' \"$a\" | cat -v; printf 'brackets-off\\033[?2004l\\r\\n'; read b; "
                                 "printf '%s\\n' \"$b\" | cat -v; sleep 60"),
               "", "", "head -n 1 > pasted.after;");
  ExpectStartupScreen(kVtStatus);
  ASSERT_TRUE(tmux_.WaitFor("brackets-on")) << tmux_.Capture();
  tmux_.Paste("pasted text");
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("brackets-off")) << tmux_.Capture();
  EXPECT_NE(tmux_.Capture().find("^[[200~pasted text^[[201~"), std::string::npos) << tmux_.Capture();
  tmux_.Paste("plain text");
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitUntil([](const std::string& s) { return s.find("\nplain text") != std::string::npos; }))
      << tmux_.Capture();
  Quit();
  tmux_.Paste("after\n");
  ASSERT_TRUE(WaitForFile(InDir("pasted.after")));
  ASSERT_TRUE(tmux_.WaitUntil([&](const std::string&) { return ReadFile(InDir("pasted.after")) == "after\n"; }, 10))
      << ReadFile(InDir("pasted.after"));
}

TEST_F(TalvernE2eTest, ALineNameOfTheWrongFormExitsTwoBeforeTakingTheScreen) {
  StartTalvern("--com1=tcp:nohost");
  // Exit code 2 marks a bad argument, as against 1 for a port or file that fails later.
  EXPECT_EQ(ExitCode(), 2);
  ExpectTerminalRestored();
  EXPECT_TRUE(tmux_.WaitFor("talvern: --com1=tcp:nohost: expected tcp:HOST:PORT")) << tmux_.Capture();
  // The banner must not appear, since the argument is refused before the screen is taken over.
  EXPECT_EQ(tmux_.Capture().find("TALVERN 1.0"), std::string::npos) << tmux_.Capture();
}

// A configuration at 115200 baud, so transfers take moments.
void WriteFastConfig(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  // The count of 16 keeps the zero bytes inside the literal.
  out << std::string("\x74\x76\x00\x00\xC2\x01\x00\x00\x08\x01\x00\x00\x0A\x00\x77\x00", 16);
}

// Repeatable test data: the seed is fixed, so a shorter result is a prefix of a longer one and a
// failure can be reproduced.
std::string RandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    // Unsigned arithmetic wraps modulo 2^32. The first step gives 3554416254, whose bits 16 to 23
    // make the first byte 0xDC.
    x = x * 1103515245 + 12345;
    // Takes bits from the middle, because the low bits of such a generator repeat after short
    // periods.
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

TEST_F(TalvernE2eTest, YmodemDownloadFromLrzsz) {
  fs::create_directory(InDir("far"));
  // 5004 bytes do not fill a whole number of 128- or 1024-byte blocks, so the comparison also
  // shows that the padding of the last block is cut off.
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
  // YMODEM carries the file name, so no name was typed; the copy lands in talvern's own directory,
  // apart from the source in far/.
  EXPECT_EQ(ReadFile(InDir("down.bin")), down);
  Quit();
}

// talvern at 115200 with a far end that starts `peer` (in far/) once the
// test says so, so the peer's first request meets an open window.
class TransferE2eTest : public TalvernE2eTest {
 protected:
  // The peer on COM1's exec: line, as a remote shell runs it, started when
  // the test says so; its end is the line's.
  void StartWithPeer(const std::string& peer) {
    fs::create_directory(InDir("far"));
    WriteFastConfig(InDir("fast.dat"));
    const std::string script = "cd far; " + ShellWaitUntil("[ -e ../go ]") + " rm -f ../go; exec " + peer +
                               " 2>>../peer.log";
    StartTalvern(Quote("--com1=exec:" + script) + " fast.dat");
    ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  }
  // PgUp or PgDn, the menu key, the name when one is asked; the peer starts
  // when the progress window is open (or, `peer_first`, it runs already).
  // True when `outcome` is shown.
  bool Transfer(bool upload, const std::string& key, const std::string& name, const std::string& outcome,
                bool peer_first = false, int seconds = 60) {
    tmux_.Keys(upload ? "PageUp" : "PageDown");
    if (!tmux_.WaitFor(upload ? "Select Upload Protocol" : "Select Download Protocol")) return false;
    tmux_.Keys(key);
    if (!name.empty()) {
      if (!tmux_.WaitFor(upload ? "Enter file to upload:" : "Enter name for file:")) return false;
      tmux_.Type(name + "\r");
    }
    if (!peer_first) {
      if (!tmux_.WaitFor("to abort transfer")) return false;
      std::ofstream(InDir("go")) << "go\n";
    }
    return tmux_.WaitFor(outcome, seconds);
  }
  std::string PeerLog() { return ReadFile(InDir("peer.log")); }
};

// Each XMODEM and YMODEM kind of the menus: its key, the peer, the name
// typed (or none), the file the far or near end keeps.
struct MenuRow {
  const char* key;
  const char* peer;
  const char* typed;
  const char* kept;
};

void PrintTo(const MenuRow& row, std::ostream* os) { *os << row.key << " " << row.peer; }

class LrzszRowE2eTest : public TransferE2eTest, public ::testing::WithParamInterface<MenuRow> {};

// 5 KB: whole blocks of both lengths, so XMODEM's padding adds nothing.
TEST_P(LrzszRowE2eTest, UploadsToLrzsz) {
  const MenuRow& row = GetParam();
  const std::string data = RandomBytes(5120);
  std::ofstream(InDir("up.bin"), std::ios::binary) << data;
  StartWithPeer(row.peer);
  ASSERT_TRUE(Transfer(true, row.key, "up.bin", "Upload complete")) << tmux_.Capture() << PeerLog();
  EXPECT_TRUE(ReadFile(InDir(std::string("far/") + row.kept)) == data);
  Quit();
}

INSTANTIATE_TEST_SUITE_P(Menu, LrzszRowE2eTest,
                         ::testing::Values(MenuRow{"1", "rx up1.bin", "", "up1.bin"},
                                           MenuRow{"2", "rx up2.bin", "", "up2.bin"},
                                           MenuRow{"3", "rb -y", "", "up.bin"}, MenuRow{"4", "rb -y", "", "up.bin"}),
                         [](const auto& info) { return std::string("Key") + info.param.key; });

class LrzszDownloadRowE2eTest : public LrzszRowE2eTest {};

TEST_P(LrzszDownloadRowE2eTest, DownloadsFromLrzsz) {
  const MenuRow& row = GetParam();
  const std::string data = RandomBytes(5120);
  fs::create_directory(InDir("far"));
  std::ofstream(InDir("far/down.bin"), std::ios::binary) << data;
  StartWithPeer(row.peer);
  ASSERT_TRUE(Transfer(false, row.key, row.typed, "Download complete")) << tmux_.Capture() << PeerLog();
  EXPECT_TRUE(ReadFile(InDir(row.kept)) == data);
  Quit();
}

INSTANTIATE_TEST_SUITE_P(Menu, LrzszDownloadRowE2eTest,
                         ::testing::Values(MenuRow{"1", "sx down.bin", "x.bin", "x.bin"},
                                           MenuRow{"2", "sx -k down.bin", "x1k.bin", "x1k.bin"},
                                           MenuRow{"3", "sb down.bin", "", "down.bin"},
                                           MenuRow{"4", "sb down.bin", "", "down.bin"}),
                         [](const auto& info) { return std::string("Key") + info.param.key; });

TEST_F(TransferE2eTest, AsciiTypesATextFileToAPeerThatRecordsIt) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the text file\r\n";
  std::ofstream(InDir("notes.txt"), std::ios::binary) << text << '\x1A' << "after the end";
  std::ofstream(InDir("go")) << "go\n";  // the recorder runs from the start
  StartWithPeer("sh -c 'stty raw -echo; exec cat > got.txt'");
  ASSERT_TRUE(Transfer(true, "7", "notes.txt", "Upload complete", true)) << tmux_.Capture() << PeerLog();
  for (int i = 0; i < 200 && ReadFile(InDir("far/got.txt")).size() < text.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadFile(InDir("far/got.txt")), text);  // the text, not the Ctrl-Z nor what follows it
  Quit();
}

TEST_F(TransferE2eTest, AsciiReceivesUntilACtrlZ) {
  const std::string text = "from the far end\r\nsecond line\r\n\x1A";
  std::ofstream(InDir("text.bin"), std::ios::binary) << text;
  StartWithPeer("sh -c 'stty raw -echo; cat ../text.bin; sleep 5'");
  ASSERT_TRUE(Transfer(false, "7", "kept.txt", "Download complete")) << tmux_.Capture() << PeerLog();
  EXPECT_EQ(ReadFile(InDir("kept.txt")), text);
  Quit();
}

// A receiver that cancels before the first block, and stays on the line.
TEST_F(TransferE2eTest, APeerCancelSaysWhyTheUploadFailed) {
  std::ofstream(InDir("up.bin"), std::ios::binary) << RandomBytes(1000);
  StartWithPeer("sh -c 'stty raw -echo; printf \"\\030\\030\\030\\030\\030\"; sleep 10'");
  ASSERT_TRUE(Transfer(true, "1", "up.bin", "Upload failed: ")) << tmux_.Capture() << PeerLog();
  EXPECT_TRUE(tmux_.WaitFor("Upload failed: Xmodem init was canceled on request")) << tmux_.Capture();
  tmux_.Keys("Space");
  Quit();
}

// rx refuses an absolute name with a cancel, then exits flushing its pty,
// which may take the cancel with it: either way the upload fails at once.
TEST_F(TransferE2eTest, RxRefusingTheNameFailsTheUploadAtOnce) {
  std::ofstream(InDir("up.bin"), std::ios::binary) << RandomBytes(1000);
  StartWithPeer("rx /refused/by/rx");
  ASSERT_TRUE(Transfer(true, "1", "up.bin", "Upload failed: ", false, 10)) << tmux_.Capture() << PeerLog();
  const std::string screen = tmux_.Capture();
  EXPECT_TRUE(screen.find("Upload failed: Xmodem init was canceled on request") != std::string::npos ||
              screen.find("Upload failed: Line dropped during protocol") != std::string::npos)
      << screen;
  tmux_.Keys("Space");
  Quit();
}

// The number after "Bytes sent  :" on the screen, -1 when not shown.
long BytesSent(const std::string& screen) {
  const auto at = screen.find("Bytes sent  :");
  if (at == std::string::npos) return -1;
  // The label is 13 characters long. strtol skips the blanks after it and stops at the first
  // character that is not a digit.
  return std::strtol(screen.c_str() + at + 13, nullptr, 10);
}

TEST_F(TransferE2eTest, TheUploadWindowMovesAtLineRateAndOnlyCtrlPgDnAbortsIt) {
  std::ofstream(InDir("big.bin"), std::ios::binary) << RandomBytes(1 << 20);
  fs::create_directory(InDir("far"));
  WriteFastConfig(InDir("fast.dat"));
  const std::string line = Quote(std::string(TALVERN_BINARY_DIR) + "/linesim") + " --baud 115200 --timeout 100 " +
                           Quote("exec:socat STDIO PTY,link=" + InDir("tty0") + ",rawer") + " " +
                           Quote("exec:cd far && exec rb -y 2>../peer.log") + " 2>linesim.log & " +
                           ShellWaitUntil("[ -e tty0 ]");
  StartTalvern("--com1=" + InDir("tty0") + " fast.dat", line);
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  tmux_.Keys("PageUp");
  ASSERT_TRUE(tmux_.WaitFor("Select Upload Protocol")) << tmux_.Capture();
  tmux_.Keys("3");
  ASSERT_TRUE(tmux_.WaitFor("Enter file to upload:")) << tmux_.Capture();
  tmux_.Type("big.bin\r");
  long first = 0;
  ASSERT_TRUE(tmux_.WaitUntil([&](const std::string& s) { return (first = BytesSent(s)) > 0; }, 30))
      << tmux_.Capture() << PeerLog() << ReadFile(InDir("linesim.log"));
  long second = 0;
  EXPECT_TRUE(tmux_.WaitUntil([&](const std::string& s) { return (second = BytesSent(s)) > first; }, 5))
      << tmux_.Capture();
  tmux_.Keys("C-PageUp");  // the download's abort key: ignored here
  long third = 0;
  EXPECT_TRUE(tmux_.WaitUntil([&](const std::string& s) { return (third = BytesSent(s)) > second; }, 5))
      << tmux_.Capture();
  EXPECT_LT(third, 1 << 20);
  tmux_.Keys("C-PageDown");
  EXPECT_TRUE(tmux_.WaitFor("Upload failed: Cancel requested", 20)) << tmux_.Capture();
  tmux_.Keys("Space");
  Quit();
}

// Seconds since `start`.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// PgDn 4 runs YMODEM-G to the end, titled as it runs, with sb as the line's
// program (its exit status known) and with sb behind a pty bridge, where
// its exit flushes the end-of-batch header away and one silent header wait
// ends the batch.
class YmodemGSenderE2eTest : public TransferE2eTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(YmodemGSenderE2eTest, YmodemGFromTheMenuEndsWithTheSender) {
  const std::string data = RandomBytes(1 << 20);
  fs::create_directory(InDir("far"));
  std::ofstream(InDir("far/big.bin"), std::ios::binary) << data;
  StartWithPeer(GetParam());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Transfer(false, "4", "", "Download complete", false, 10)) << tmux_.Capture() << PeerLog();
  EXPECT_LT(Since(start), 5.0);
  EXPECT_TRUE(ReadFile(InDir("big.bin")) == data);
  Quit();
}

// sb, sb with 1K blocks, and our own sender at the far end.
INSTANTIATE_TEST_SUITE_P(Senders, YmodemGSenderE2eTest,
                         ::testing::Values("sb big.bin", "sb -k big.bin",
                                           "sh -c 'stty raw -echo; exec " TALVERN_BINARY_DIR
                                           "/talvern-xfer send -p ymodem-g big.bin'"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Sb" : info.index == 1 ? "SbK" : "Ours"); });

TEST_F(TransferE2eTest, YmodemGFromTheMenuEndsWithSbBehindAPtyBridge) {
  const std::string data = RandomBytes(1 << 20);
  fs::create_directory(InDir("far"));
  std::ofstream(InDir("far/big.bin"), std::ios::binary) << data;
  WriteFastConfig(InDir("fast.dat"));
  const std::string line = Quote(std::string(TALVERN_BINARY_DIR) + "/linesim") + " --baud 2000000 --timeout 100 " +
                           Quote("exec:socat STDIO PTY,link=" + InDir("tty0") + ",rawer") + " " +
                           Quote("exec:cd far && " + ShellWaitUntil("[ -e ../go ]") +
                                 " echo $(date +%s.%N) > ../started; sb big.bin 2>../peer.log; date +%s.%N > "
                                 "../ended; sleep 60") +
                           " 2>linesim.log & " + ShellWaitUntil("[ -e tty0 ]");
  StartTalvern("--com1=" + InDir("tty0") + " fast.dat", line);
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  tmux_.Keys("PageDown");
  ASSERT_TRUE(tmux_.WaitFor("Select Download Protocol")) << tmux_.Capture();
  tmux_.Keys("4");
  ASSERT_TRUE(tmux_.WaitFor("to abort transfer")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("YmodemG")) << tmux_.Capture();
  std::ofstream(InDir("go")) << "go\n";
  ASSERT_TRUE(WaitForFile(InDir("ended"), 60)) << tmux_.Capture() << PeerLog();
  const auto ended = std::chrono::steady_clock::now();
  // One header wait of the menu's ten seconds, and a margin.
  ASSERT_TRUE(tmux_.WaitFor("Download complete", 15)) << tmux_.Capture() << PeerLog();
  EXPECT_LT(Since(ended), 13.0);
  EXPECT_TRUE(ReadFile(InDir("big.bin")) == data);
  Quit();
}

// rb run by a remote shell that stays: no exit status says it is done. The
// window closes within moments of rb's end.
TEST_F(TransferE2eTest, YmodemUploadToRbClosesAsTheBatchEnds) {
  std::ofstream(InDir("up.bin"), std::ios::binary) << RandomBytes(1 << 20);
  StartWithPeer("sh -c 'stty raw -echo; rb -y; date +%s.%N > ../ended; sleep 60'");
  ASSERT_TRUE(Transfer(true, "3", "up.bin", "", false, 0)) << tmux_.Capture() << PeerLog();
  ASSERT_TRUE(WaitForFile(InDir("ended"), 60)) << tmux_.Capture() << PeerLog();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(tmux_.WaitFor("Upload complete", 10)) << tmux_.Capture() << PeerLog();
  EXPECT_LT(Since(ended), 3.0);
  EXPECT_TRUE(ReadFile(InDir("far/up.bin")) == ReadFile(InDir("up.bin")));
  Quit();
}

// PgDn 1 pressed before the remote sx has started, on a line that echoes
// (as a shell's line editor does, control characters shown as ^U): every
// request comes back as its echo, and nothing else. The receiver gives up
// by itself with a clear failure.
TEST_F(TransferE2eTest, XmodemDownloadGivesUpOnAnEchoingLine) {
  StartWithPeer("sh -c 'stty sane -icanon; sleep 120'");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Transfer(false, "1", "x.bin", "Download failed: ", false, 60)) << tmux_.Capture() << PeerLog();
  // Three requests before the checksum fallback, ten after: a second each.
  EXPECT_LT(Since(start), 40.0);
  EXPECT_TRUE(tmux_.WaitFor("Download failed: Timed out waiting for data")) << tmux_.Capture();
  tmux_.Keys("Space");
  Quit();
}

// Kermit each way with the peer on an exec: line, as a remote shell runs it.
TEST_F(TalvernE2eTest, KermitUploadToCKermit) {
  fs::create_directory(InDir("far"));
  // The closing Ctrl-Z is ordinary data here: Kermit must not treat it as the end of the text, as
  // the ASCII protocol does.
  const std::string up = RandomBytes(30000) + "\x1A";
  std::ofstream(InDir("up.bin"), std::ios::binary) << up;
  WriteFastConfig(InDir("fast.dat"));
  StartTalvern(Quote("--com1=exec:cd far && exec kermit -Y -i -r 2>../kermit.log") + " fast.dat");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  tmux_.Keys("PageUp");
  ASSERT_TRUE(tmux_.WaitFor("Select Upload Protocol")) << tmux_.Capture();
  tmux_.Keys("6");
  ASSERT_TRUE(tmux_.WaitFor("Enter file to upload:")) << tmux_.Capture();
  tmux_.Type("up.bin\r");
  ASSERT_TRUE(tmux_.WaitFor("Upload complete", 30)) << tmux_.Capture() << ReadFile(InDir("kermit.log"));
  EXPECT_EQ(ReadFile(InDir("far/up.bin")), up);  // C-Kermit stores UP.BIN as up.bin
  Quit();
}

TEST_F(TalvernE2eTest, KermitDownloadFromGKermit) {
  fs::create_directory(InDir("far"));
  const std::string down = RandomBytes(30000) + std::string(2000, '\0');
  std::ofstream(InDir("far/down.bin"), std::ios::binary) << down;
  WriteFastConfig(InDir("fast.dat"));
  StartTalvern(Quote("--com1=exec:cd far && exec gkermit -i -s down.bin 2>../gkermit.log") + " fast.dat");
  ASSERT_TRUE(tmux_.WaitFor("COM1 opened at 115200 N 8 1")) << tmux_.Capture();
  tmux_.Keys("PageDown");
  ASSERT_TRUE(tmux_.WaitFor("Select Download Protocol")) << tmux_.Capture();
  tmux_.Keys("6");
  ASSERT_TRUE(tmux_.WaitFor("Download complete", 30)) << tmux_.Capture() << ReadFile(InDir("gkermit.log"));
  // G-Kermit sends the name upper case; a name all in capitals is stored
  // in lower case, as the peers' own receivers do.
  EXPECT_EQ(ReadFile(InDir("down.bin")), down);
  Quit();
}

// exec: gives its child a terminal as a login does.
TEST_F(TalvernE2eTest, AnExecShellHasSaneModesTheWindowSizeAndTheEmulationsTerm) {
  StartTalvern("'--com1=exec:PS1=\\$\\  bash --norc -i'");
  ExpectStartupScreen(kVtStatus);
  tmux_.Type("stty -a | tr ' ' '\\n' | grep -x -e icrnl -e opost -e onlcr -e icanon -e echo | tr '\\n' ,; echo\r");
  ASSERT_TRUE(tmux_.WaitFor("icrnl,opost,onlcr,icanon,echo,")) << tmux_.Capture();
  tmux_.Type("echo size-$(tput cols)x$(tput lines) term-$TERM\r");
  ASSERT_TRUE(tmux_.WaitFor("size-80x21 term-xterm")) << tmux_.Capture();
  // Standard error is the pty too: it shows in the window, not over it.
  tmux_.Type("echo on-''err >&2\r");
  ASSERT_TRUE(tmux_.WaitFor("on-err")) << tmux_.Capture();
  // Tabs line up, and the prompt's bracketed-paste switch never shows.
  tmux_.Type("printf 'a\\tb\\tc\\n'\r");
  ASSERT_TRUE(tmux_.WaitFor("a       b       c")) << tmux_.Capture();
  tmux_.Type("bind 'set enable-bracketed-paste on'; echo pasted-''mode\r");
  ASSERT_TRUE(tmux_.WaitFor("pasted-mode")) << tmux_.Capture();
  // The output and the prompt after it, which is where the switch would be.
  tmux_.Type("echo after-a-''prompt\r");
  ASSERT_TRUE(tmux_.WaitFor("after-a-prompt\n$")) << tmux_.Capture();
  EXPECT_EQ(tmux_.Capture().find("[?2004"), std::string::npos) << tmux_.Capture();
  Quit();
}

}  // namespace
}  // namespace talvern::e2e
