/*
 * Checks how the terminal picks VT or ANSI emulation and what each one shows and sends. The first
 * two tests call the choosing functions directly; the others use a fixture that feeds bytes to a
 * test port and queues keys, then runs the terminal loop, a dialog or a dial command and compares
 * screen rows and port output. Keys have to be queued before that call, as nothing pushes them
 * while it runs. The selected emulation outlives a test, so the fixture puts ANSI back after each
 * one.
 */
#include "app/terminal_emulation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/command_keys.h"
#include "app/command_line.h"
#include "app/settings_dialogs.h"
#include "app/startup.h"
#include "app/terminal_loop.h"
#include "app_fixture.h"
#include "platform/console/keyboard.h"
#include "platform/support/terminal_identity.h"

namespace talvern::apptest {
namespace {

// The choice goes by the line's name alone: /dev/ttyUSB0 expects VT whatever is plugged in there.
TEST(EmulationChoiceTest, ALineThroughAModemStartsWithAnsiEveryOtherWithVt) {
  const struct {
    const char* line;
    EmulationKind kind;
  } cases[] = {
      {"modem", EmulationKind::kAnsi},        {"modem,hayes", EmulationKind::kAnsi},
      {"exec:bash", EmulationKind::kVt},      {"pty", EmulationKind::kVt},
      {"stdio", EmulationKind::kVt},          {"tcp:host:23", EmulationKind::kVt},
      {"listen:2323", EmulationKind::kVt},    {"/dev/ttyUSB0", EmulationKind::kVt},
      {"/dev/serial/by-id/usb-x", EmulationKind::kVt},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultEmulationForLine(c.line), c.kind) << c.line;
}

TEST(EmulationChoiceTest, TheOptionWinsOverTheEnvironmentAndBadNamesAreErrors) {
  const char* argv_vt[] = {"talvern", "--emulation=VT"};
  const char* argv_none[] = {"talvern"};
  const char* argv_bad[] = {"talvern", "--emulation=vt100"};
  std::string error;
  ::setenv("TALVERN_EMULATION", "ansi", 1);
  EXPECT_EQ(ChosenEmulation(ParseCommandLine(2, argv_vt), error), EmulationKind::kVt);
  EXPECT_EQ(ChosenEmulation(ParseCommandLine(1, argv_none), error), EmulationKind::kAnsi);
  EXPECT_TRUE(error.empty());
  ::setenv("TALVERN_EMULATION", "wyse", 1);
  // nullopt comes back in two cases, told apart by the error text: a bad name fills it, while no
  // choice at all leaves it empty.
  EXPECT_EQ(ChosenEmulation(ParseCommandLine(1, argv_none), error), std::nullopt);
  EXPECT_EQ(error, "TALVERN_EMULATION=wyse: expected vt or ansi");
  ::unsetenv("TALVERN_EMULATION");
  // The wyse message is still in error and would fail the emptiness check below.
  error.clear();
  EXPECT_EQ(ChosenEmulation(ParseCommandLine(1, argv_none), error), std::nullopt);
  EXPECT_TRUE(error.empty());
  // A bad option is already refused while parsing, so ChosenEmulation is not asked here.
  const CommandLine bad = ParseCommandLine(2, argv_bad);
  EXPECT_EQ(bad.action, CommandLine::Action::kUsageError);
  EXPECT_NE(bad.error.find("not '--emulation=vt100'"), std::string::npos) << bad.error;
}

class EmulationInTheTerminalTest : public AppTest {
 protected:
  void SetUp() override { OpenDefaults(); }
  void TearDown() override { SelectEmulation(EmulationKind::kAnsi); }
  // The terminal loop with `kind` on what the line brought, then the
  // extended keys given, then a quit; returns what went out on the line.
  std::string RunLoop(EmulationKind kind, const std::string& received, std::initializer_list<uint8_t> scans) {
    // The loop opens its own window, so the one from SetUp has to go first. RunLoopOn does not do
    // this, which is why a test's first run goes through RunLoop.
    ClosePopup(app_->TerminalWindow);
    PopupStack.Entries[0] = nullptr;
    SelectEmulation(kind);
    return RunLoopOn(received, [&] {
      for (uint8_t scan : scans) Extended(scan);
    });
  }
  // The same on the emulation as it stands, with `keys` pushing the keys.
  template <typename Keys>
  std::string RunLoopOn(const std::string& received, Keys keys) {
    Port().Feed(received);
    // The idle polls let the loop take the fed bytes before it sees a key, so a mode set by them
    // already applies to the first key.
    keys_.keys.PushIdlePolls(200);
    keys();
    Extended(scan_code::kAltX);
    Type("y");
    TerminalLoop();
    // An underrun would mean that the loop asked for more keys than were queued.
    EXPECT_EQ(keys_.keys.Underruns(), 0);
    return Port().TakeOutput();
  }
};

TEST_F(EmulationInTheTerminalTest, TurningEmulationBackOnShowsTheVtScreenAgain) {
  RunLoop(EmulationKind::kVt, "\x1b[Hkept by VT", {});
  ASSERT_EQ(Row(2).substr(0, 10), "kept by VT");
  // With emulation off, the carriage return goes back to the start of the row and ten new
  // characters cover the ten of "kept by VT".
  app_->AnsiMode = false;
  RunLoopOn("\rplain text", [] {});
  ASSERT_EQ(Row(2).substr(0, 10), "plain text");
  // Nothing is fed in this run, so the old text can only come from the screen VT kept.
  RunLoopOn("", [&] {
    Extended(scan_code::kF5);
    Type("a\x1b");
  });
  EXPECT_TRUE(app_->AnsiMode);
  EXPECT_EQ(Row(2).substr(0, 10), "kept by VT") << Row(2);
}

TEST_F(EmulationInTheTerminalTest, SelectingOneTellsTheFarSideItsTerminalType) {
  SelectEmulation(EmulationKind::kVt);
  EXPECT_EQ(platform::CurrentTerminalIdentity().type, "xterm");
  EXPECT_EQ(CurrentEmulation().Name(), "VT");
  SelectEmulation(EmulationKind::kAnsi);
  EXPECT_EQ(platform::CurrentTerminalIdentity().type, "ansi");
  EXPECT_EQ(platform::CurrentTerminalIdentity().columns, 80);
  EXPECT_EQ(platform::CurrentTerminalIdentity().rows, 21);
}

TEST_F(EmulationInTheTerminalTest, TheOptionsKeySwitchesItAndTheStatusLineNamesIt) {
  SelectEmulation(EmulationKind::kVt);
  DrawStatusLine();
  Type("e");
  Type("\x1b");
  OptionsDialog();
  EXPECT_EQ(CurrentEmulationKind(), EmulationKind::kAnsi);
  // This field records the user's own choice, which dialling respects in the next test.
  ASSERT_EQ(app_->ChosenEmulation, EmulationKind::kAnsi);
  // Shown(0, ...) is the screen while the dialog waited for e, Shown(1, ...) while it waited for
  // Esc.
  EXPECT_NE(keys_.Shown(0, 19).find("E - Emulation"), std::string::npos) << keys_.Shown(0, 19);
  EXPECT_NE(keys_.Shown(0, 19).find("[VT  ]"), std::string::npos) << keys_.Shown(0, 19);
  EXPECT_NE(keys_.Shown(0, 24).find("VT is ON"), std::string::npos) << keys_.Shown(0, 24);
  // After E, on the dialog and the status line at once.
  EXPECT_NE(keys_.Shown(1, 19).find("[ANSI]"), std::string::npos) << keys_.Shown(1, 19);
  EXPECT_NE(keys_.Shown(1, 24).find("ANSI is ON"), std::string::npos) << keys_.Shown(1, 24);
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(EmulationInTheTerminalTest, DiallingSwitchesToAnsiUnlessTheUserChoseOne) {
  SelectEmulation(EmulationKind::kVt);
  Type("5551234\r");
  DialCommand();
  EXPECT_EQ(CurrentEmulationKind(), EmulationKind::kAnsi);
  // The first call's output is dropped and the call hung up before dialling again with a choice
  // recorded.
  Port().TakeOutput();
  Type("\r");
  HangUpCommand();
  app_->ChosenEmulation = EmulationKind::kVt;
  SelectEmulation(EmulationKind::kVt);
  Type("5551234\r");
  DialCommand();
  EXPECT_EQ(CurrentEmulationKind(), EmulationKind::kVt);
}

TEST_F(EmulationInTheTerminalTest, AnswersGoOutOnTheLineAndKeysFollowTheModes) {
  // The cursor-position answer, then Up as application cursor mode asks.
  EXPECT_EQ(RunLoop(EmulationKind::kVt, "\x1b[3;7H\x1b[6n\x1b[?1h", {platform::scan::Up}), "\x1b[3;7R\x1bOA");
}

// Inside a paste, Alt-X and Esc are text, and the brackets follow the mode.
TEST_F(EmulationInTheTerminalTest, PastesGoOutAsTheyCameInTheBracketsAskedFor) {
  // Alt-X adds no byte to the expected output and does not end the loop.
  auto paste = [&] {
    Extended(platform::scan::PasteStart);
    Type("ls\x1b[A");
    Extended(scan_code::kAltX);
    Type("\r");
    Extended(platform::scan::PasteEnd);
  };
  // This empty run selects VT and clears the window, so the next three share one emulation and its
  // paste mode lasts from one run to the next.
  EXPECT_EQ(RunLoop(EmulationKind::kVt, "", {}), "");
  EXPECT_EQ(RunLoopOn("", paste), "ls\x1b[A\r");
  EXPECT_EQ(RunLoopOn("\x1b[?2004h", paste), "\x1b[200~ls\x1b[A\r\x1b[201~");
  EXPECT_EQ(RunLoopOn("\x1b[?2004l", paste), "ls\x1b[A\r");
  EXPECT_EQ(RunLoop(EmulationKind::kAnsi, "", {}), "");
  // ANSI does not take up mode 2004, so the paste goes out without brackets.
  EXPECT_EQ(RunLoopOn("\x1b[?2004h", paste), "ls\x1b[A\r");
}

// Positions count from the window's top: row 2 here is screen row 3, yet the answer says 2.
TEST_F(EmulationInTheTerminalTest, TheAnsiEmulationAnswersTooOnItsWindow) {
  EXPECT_EQ(RunLoop(EmulationKind::kAnsi, "\x1b[2;4H\x1b[6n\x1b[c", {}), "\x1b[2;4R\x1b[?1;0c");
}

}  // namespace
}  // namespace talvern::apptest
