#include "app/settings_dialogs.h"

#include <gtest/gtest.h>

#include "app/command_keys.h"
#include "app/text_format.h"
#include "app_fixture.h"
#include "platform/pc/bios.h"
#include "serial/port_registry.h"

namespace talvern::apptest {
namespace {

constexpr char kEsc = 27;

class DialogTest : public AppTest {
 protected:
  void SetUp() override { OpenDefaults(); }
  // The options dialog's body rows: 6..17 (inside the frame of rows 5..18).
  std::string OptionsRow(std::size_t shown, int row) { return keys_.Shown(shown, row).substr(5, 41); }
  std::string ParamsRow(std::size_t shown, int row) { return keys_.Shown(shown, row).substr(40, 37); }
};

TEST_F(DialogTest, OptionsDialogStepsTheDialModeAndTogglesHardwareFlow) {
  // The modem command of Tone and Pulse waits, and that wait reads keys as
  // the abort check: the next key comes only after it.
  for (char k : std::string("ppphh")) {
    Type(std::string(1, k));
    keys_.keys.PushIdlePolls(50);
  }
  Type(std::string(1, kEsc));
  OptionsDialog();
  // Rows: 6 empty, 7 heading, 8 A, 9 O, 10 C, 11 I, 12 H, 13 S, 14 P.
  EXPECT_EQ(keys_.Shown(0, 5).substr(4, 43).find("Options") != std::string::npos, true);
  EXPECT_EQ(OptionsRow(0, 7).substr(0, 26), "  Toggle assorted options:");
  EXPECT_EQ(OptionsRow(0, 14).substr(0, 38), "    P - Default, Tone or Pulse [Def  ]");
  EXPECT_EQ(OptionsRow(1, 14).substr(31, 7), "[Tone ]");
  EXPECT_EQ(OptionsRow(2, 14).substr(31, 7), "[Pulse]");
  EXPECT_EQ(OptionsRow(3, 14).substr(31, 7), "[Def  ]");
  EXPECT_EQ(OptionsRow(3, 12), PadTo("    H - Hardware flow control  [On ]", 41).str());
  EXPECT_EQ(OptionsRow(4, 12).substr(31, 5), "[Off]");
  EXPECT_EQ(OptionsRow(5, 12).substr(31, 5), "[On ]");
  EXPECT_EQ(app_->TerminalUart.HardwareFlowOption, 10);
  EXPECT_EQ(app_->Modem->DialMode(), 0);
  // Tone and Pulse went to the modem; Default sent nothing.
  const std::string sent = Port().TakeOutput();
  EXPECT_NE(sent.find("ATT\r"), std::string::npos) << sent;
  EXPECT_NE(sent.find("ATP\r"), std::string::npos) << sent;
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(DialogTest, OptionsTogglesFlagsAndIgnoresOtherKeys) {
  Type("aociq");
  Type(std::string(1, kEsc));
  DrawStatusLine();
  const uint64_t bells = Bells();
  OptionsDialog();
  EXPECT_FALSE(app_->AnsiMode);
  EXPECT_TRUE(app_->ShowOutgoing);
  EXPECT_TRUE(app_->CrToCrLf);
  EXPECT_TRUE(app_->IncludeDirectories);
  EXPECT_EQ(Bells(), bells);  // Q does not beep here
  // The status line follows at once: ANSI is gone after A.
  EXPECT_EQ(keys_.Shown(1, 24).find("ANSI is ON"), std::string::npos);
  EXPECT_NE(keys_.Shown(0, 24).find("ANSI is ON"), std::string::npos);
}

TEST_F(DialogTest, ClearingTheTerminalLeavesTheRestOfTheScreen) {
  platform::Screen().WriteAt(1, 1, "banner", 0x70);
  platform::Screen().WriteAt(1, 25, "key line", 0x70);
  DrawStatusLine();
  platform::Screen().WriteText("old terminal text");
  for (int i = 0; i < 5; ++i) platform::Screen().WriteLine("more text at the left");
  Type("t");
  Type(std::string(1, kEsc));
  OptionsDialog();
  EXPECT_NE(keys_.Shown(1, 5).find("Set Options"), std::string::npos);
  EXPECT_EQ(Row(2), std::string(80, ' '));
  EXPECT_EQ(Row(6), std::string(80, ' '));
  EXPECT_EQ(Row(1).substr(0, 6), "banner");
  EXPECT_EQ(Row(25).substr(0, 8), "key line");
  EXPECT_EQ(Row(24).substr(0, 14), "COM1 opened at");
}

TEST_F(DialogTest, PortParametersChangeTheLineAndBeepOnUnknownKeys) {
  const uint64_t bells = Bells();
  Type("q");
  Type("b5");
  Type("pe");
  Type("d7");
  Type("s2");
  Type(std::string(1, kEsc));
  PortParametersDialog();
  EXPECT_EQ(Bells(), bells + 1);  // Q beeps here
  int32_t baud;
  uint8_t parity, data_bits, stop_bits;
  Port().QueryLine(baud, parity, data_bits, stop_bits, false);
  EXPECT_EQ(baud, 9600);
  EXPECT_EQ(parity, 2);
  EXPECT_EQ(data_bits, 7);
  EXPECT_EQ(stop_bits, 2);
  // Rows 7.. inside the frame: empty, heading, B, P, D, S, C.
  EXPECT_EQ(ParamsRow(0, 8).substr(0, 30), "  Select the parameter to set:");
  EXPECT_EQ(ParamsRow(0, 9).substr(0, 33), "      B - to set baud        2400");
  EXPECT_EQ(ParamsRow(0, 13).substr(0, 33), "      C - COM port           COM1");
  // The baud menu, then the status line at 9600 once it is chosen.
  EXPECT_EQ(ParamsRow(2, 8).substr(0, 22), "  Possible baud rates:");
  EXPECT_EQ(ParamsRow(2, 13).substr(0, 17), "      5 -    9600");
  EXPECT_EQ(ParamsRow(2, 18).substr(0, 33), "  Enter the number of baud rate: ");
  EXPECT_EQ(keys_.Shown(3, 24).substr(0, 26), "COM1 opened at 9600 N 8 1 ");
  EXPECT_EQ(Row(24).substr(0, 26), "COM1 opened at 9600 E 7 2 ");
  // Closed again: the screen under the dialog is back.
  EXPECT_EQ(Row(10).substr(39, 40), std::string(40, ' '));
}

TEST_F(DialogTest, MenusIgnoreKeysOutsideTheirSet) {
  Type("bx0");
  Type(std::string(1, kEsc));  // leaves the baud menu unchanged
  Type("pz");
  Type("o");
  Type(std::string(1, kEsc));
  const uint64_t bells = Bells();
  PortParametersDialog();
  EXPECT_EQ(Bells(), bells);
  int32_t baud;
  uint8_t parity, data_bits, stop_bits;
  Port().QueryLine(baud, parity, data_bits, stop_bits, false);
  EXPECT_EQ(baud, 2400);
  EXPECT_EQ(parity, 1);
}

TEST_F(DialogTest, ComPortMenuOffersCom5To8OnlyOnAPs2) {
  struct Case {
    uint8_t submodel;  // of model 0xFC: 4 a PS/2, 2 an AT
    bool offered;
  };
  for (const Case c : {Case{4, true}, Case{2, false}}) {
    platform::SetBiosIdentity(0xFC, 0xFC, c.submodel);
    keys_.screens.clear();
    opens_ = 0;
    Type("c5");
    if (!c.offered) Type(std::string(1, kEsc));  // 5 is ignored: leave the menu
    Type(std::string(1, kEsc));
    PortParametersDialog();
    EXPECT_EQ(keys_.EverShown("    5 - COM5"), c.offered);
    EXPECT_EQ(keys_.EverShown("    8 - COM8"), c.offered);
    EXPECT_TRUE(keys_.EverShown("    4 - COM4"));
    EXPECT_EQ(Port().PortNumber(), c.offered ? 4 : 0);
    EXPECT_EQ(opens_, c.offered ? 1 : 0);
    ChangePortCommand(0);
  }
  platform::ResetBiosIdentity();
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(DialogTest, ChangingToTheSamePortDoesNothing) {
  ChangePortCommand(0);
  EXPECT_EQ(opens_, 0);
}

TEST_F(DialogTest, APortThatWillNotOpenKeepsThePreviousOne) {
  Port().ConfigureLine(19200, 0, 8, 1);
  app_->TerminalUart.SetHardwareFlow(0);
  failing_ports_.insert(2);
  Type(" ");  // the error message waits for a key
  const uint64_t bells = Bells();
  ChangePortCommand(2);
  EXPECT_TRUE(keys_.EverShown("Unable to open COM3"));
  EXPECT_GT(Bells(), bells);
  EXPECT_EQ(Port().PortNumber(), 0);
  EXPECT_EQ(opens_, 2);
  int32_t baud;
  uint8_t parity, data_bits, stop_bits;
  Port().QueryLine(baud, parity, data_bits, stop_bits, false);
  EXPECT_EQ(baud, 19200);
  EXPECT_EQ(app_->TerminalUart.HardwareFlowOption, 0);
  EXPECT_EQ(app_->Modem->Port, &app_->TerminalUart.Port());
  EXPECT_EQ(Row(23), std::string(80, ' '));

  // A port that opens moves the modem along and keeps the flow setting.
  ChangePortCommand(1);
  EXPECT_EQ(Port().PortNumber(), 1);
  EXPECT_EQ(app_->TerminalUart.HardwareFlowOption, 0);
  EXPECT_EQ(app_->Modem->Port, &app_->TerminalUart.Port());
}

TEST_F(DialogTest, HelpShowsTheKeysUntilAKey) {
  Extended(scan_code::kF1);
  HelpWindow();
  EXPECT_NE(keys_.Shown(0, 4).find("TalVern Help"), std::string::npos);
  EXPECT_EQ(keys_.Shown(0, 7).substr(17, 42), "  F1    Displays this detailed help screen");
  EXPECT_EQ(keys_.Shown(0, 16).substr(17, 15), "  Alt-X to Exit");
  EXPECT_EQ(keys_.Shown(0, 17).substr(17, 23), "  Alt-B BREAK  Alt-T DT");
  EXPECT_EQ(keys_.Shown(0, 18).substr(17, 22), "  An unplugged device ");
  EXPECT_EQ(keys_.Shown(0, 19).substr(17, 46), "  Alt-O opens a line again whose far end ended");
  EXPECT_EQ(keys_.Shown(0, 20).substr(17, 48), "  F3: HOST:PORT, telnet:HOST:PORT, raw:HOST:PORT");
  EXPECT_EQ(keys_.Shown(0, 21).substr(17, 44), "  F5 E  VT (xterm), ANSI (BBS, CP437) or HEX");
  EXPECT_EQ(keys_.Shown(0, 22).substr(16, 3), "\xD4\xCD\xCD") << "the frame stays where it was";
  EXPECT_EQ(keys_.keys.Pending(), 0u);
  EXPECT_EQ(Row(7), std::string(80, ' '));
}

TEST_F(DialogTest, DialAndHangUp) {
  Type("5551234\r");
  DialCommand();
  EXPECT_EQ(app_->DialString.view(), "5551234");
  EXPECT_NE(Port().TakeOutput().find("5551234"), std::string::npos);
  Type("\r");  // default Y
  HangUpCommand();
  bool dtr, rts;
  Port().QueryControlLines(dtr, rts);
  EXPECT_FALSE(dtr);
  EXPECT_TRUE(rts);
  EXPECT_EQ(Row(24).substr(0, 38), "COM1 opened at 2400 N 8 1 DTR is Off R") << "drawn at the hang-up";
  // The next dial raises DTR again, and the status line says so.
  Type("5551234\r");
  DialCommand();
  Port().QueryControlLines(dtr, rts);
  EXPECT_TRUE(dtr);
  EXPECT_EQ(Row(24).substr(0, 38), "COM1 opened at 2400 N 8 1 DTR is On  R");
}

// The field takes what the virtual modem dials; a modem on a device keeps
// its 20 characters, and either refuses what it cannot take, whole.
TEST_F(DialogTest, DialLengthsFollowTheModemOnTheLine) {
  struct Case {
    bool virtual_modem;
    bool has_dtr;  // a device: a Hayes modem behind it
    std::size_t length;
    bool sent;
  };
  for (const Case& c : std::vector<Case>{{true, true, 63, true},
                                        {true, true, 80, true},
                                        {true, true, 81, true},
                                        {false, true, 20, true},
                                        {false, true, 21, false},
                                        {false, true, 40, false},
                                        {false, false, 63, true}}) {
    SCOPED_TRACE(std::to_string(c.virtual_modem) + std::to_string(c.has_dtr) + "/" + std::to_string(c.length));
    app_->LineStateOf = [&](uint8_t) {
      LineState line;
      line.virtual_modem = c.virtual_modem;
      line.has_dtr = c.has_dtr;
      return line;
    };
    std::string number = "telnet:" + std::string(c.length - 7, 'h');
    Type(number + "\r");
    DialCommand();
    const std::string out = Port().TakeOutput();
    if (c.length > 80) {
      // The field stops taking keys at its end: nothing is cut after it.
      EXPECT_EQ(app_->DialString.size(), 80u);
      number.resize(80);
    }
    if (c.sent) {
      EXPECT_EQ(out, "ATD" + number + "\r");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(keys_.EverShown("Number too long: this modem takes at most 20 characters - press a key"));
    }
    app_->DialString.clear();
  }
}

TEST_F(DialogTest, DialWhileACallIsUpSaysSoAndSendsNothing) {
  app_->LineStateOf = [](uint8_t) {
    LineState line;
    line.virtual_modem = true;
    line.online = true;
    return line;
  };
  DialCommand();
  EXPECT_EQ(Port().TakeOutput(), "");
  EXPECT_NE(Row(23).find("Already connected: F6 hangs up"), std::string::npos);
  EXPECT_EQ(keys_.keys.Pending(), 0u);
  EXPECT_EQ(keys_.keys.Underruns(), 0) << "no prompt was opened";
}

}  // namespace
}  // namespace talvern::apptest
