/*
 * Drives the dialling directory's list with scripted keys and checks the screen, the line or
 * modem, and the directory file afterwards. A directory test writes the file and queues its keys
 * first, because DirectoryCommand reads them from that queue and returns only when it is done. The
 * fixture replaces the application's line callbacks with ones that record what they are given, so
 * no real device is needed. The last test drives the help window in the same way.
 */
#include "app/directory_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "app/settings_dialogs.h"
#include "app/terminal_emulation.h"
#include "app/text_format.h"
#include "app_fixture.h"
#include "platform/console/keyboard.h"

namespace talvern::apptest {
namespace {

constexpr char kEsc = 27;

class DirectoryCommandTest : public AppTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    OpenDefaults();
    // Port 0 is COM1 and reports com1_, which SetComLine keeps up to date; another port reports
    // the modem.
    app_->ComLineName = [this](uint8_t port) { return port == 0 ? com1_ : std::string("modem"); };
    app_->SetComLine = [this](uint8_t port, const std::string& line) {
      lines_set_.push_back(line);
      if (port == 0) com1_ = line;
    };
    // The detail has two lines; the test of a line that does not open looks for the first in the
    // message.
    app_->LineFailureDetail = [](uint8_t) { return std::string("COM1 is mapped to x: No such file\nmore"); };
  }
  void TearDown() override {
    // Picking an entry can change the emulation, so it is set back to ANSI for the next test.
    SelectEmulation(EmulationKind::kAnsi);
    if (had_) {
      ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  void WriteDirectory(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/talvern");
    std::ofstream(dir_ + "/talvern/directory") << text;
  }
  std::string ReadDirectory() {
    std::ifstream in(dir_ + "/talvern/directory");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The list's rows inside its frame (columns 3..78).
  std::string ListRow(std::size_t shown, int row) { return keys_.Shown(shown, row).substr(2, 76); }
  void Enter() { Type("\r"); }

  std::string com1_ = "modem";
  // Lines handed to SetComLine, in order; empty means that the port kept the line it had.
  std::vector<std::string> lines_set_;
  bool had_ = false;
  std::string saved_;
};

TEST_F(DirectoryCommandTest, TheListShowsTheEntriesAndNamesALineThatIsNotOne) {
  WriteDirectory("# boards\nboard | /dev/ttyUSB0 | 115200 8N1 | ansi | last=2027-01-04T09:48\nnonsense\n"
                 "bbs | 127.0.0.1:2323 | | plain\n");
  // Queued before the command starts, this key closes the list once it has been drawn.
  Type(std::string(1, kEsc));
  DirectoryCommand();
  // Shown(0, row) is a row as it stood at the first key read, with the list open and Esc not yet
  // acted on.
  EXPECT_NE(keys_.Shown(0, 3).find("Dialling Directory"), std::string::npos);
  EXPECT_EQ(ListRow(0, 4).substr(0, 22), "  Name           Line ");
  // The T between date and time in the file is shown as a blank.
  EXPECT_EQ(ListRow(0, 6), PadTo("> board          /dev/ttyUSB0             115200 8N1  ansi  2027-01-04 09:48", 76).str());
  EXPECT_EQ(ListRow(0, 7).substr(0, 40), "  bbs            127.0.0.1:2323         ");
  // ListRow cuts the frame off, so the whole row is used here; B3 is the vertical line of CP437.
  EXPECT_EQ(keys_.Shown(0, 6).substr(1, 1), "\xB3") << "the frame";
  EXPECT_NE(ListRow(0, 20).find("Line 3 is not an entry: expected NAME"), std::string::npos) << ListRow(0, 20);
  EXPECT_EQ(PopupStack.Count, 1) << "only the terminal window is left";
  // Zero means that no key was asked for after the queue had run out.
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(DirectoryCommandTest, PickingALineEntryOpensItsLineWithItsFramingAndKeepsTheDate) {
  WriteDirectory("# mine\nboard | /dev/ttyUSB0 | 115200 8N1 | vt\nseq | exec:seq 300 | 9600 7E2 | plain | x=1\n");
  // The list opens on its first entry, so one Down reaches seq.
  keys_.keys.PushExtended(platform::scan::Down);
  Enter();
  DirectoryCommand();
  EXPECT_EQ(lines_set_, (std::vector<std::string>{"exec:seq 300"}));
  EXPECT_EQ(opens_, 1);
  // Rate, parity, data bits and stop bits, in that order: 9600 7E2 gives 9600, 2 for even, 7 and
  // 2.
  EXPECT_EQ(QueriedLine(), (LineSettings{9600, 2, 7, 2}));
  EXPECT_FALSE(app_->AnsiMode);
  EXPECT_EQ(app_->Modem->Port, &app_->TerminalUart.Port());
  EXPECT_EQ(app_->TerminalUart.HardwareFlowOption, 10) << "the port's flow setting goes along";
  const std::string text = ReadDirectory();
  // The time comes from the clock, so a pattern stands in for it. The new last= field goes in
  // before the unknown x=1, which is kept.
  EXPECT_TRUE(std::regex_search(text, std::regex("\nseq \\| exec:seq 300 \\| 9600 7E2 \\| plain \\| "
                                                 "last=20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9] \\| x=1\n")))
      << text;
  EXPECT_TRUE(text.starts_with("# mine\nboard | /dev/ttyUSB0 | 115200 8N1 | vt\n")) << text;
  EXPECT_EQ(PopupStack.Count, 1);
}

TEST_F(DirectoryCommandTest, PickingANumberDialsItOnTheLineThePortHas) {
  WriteDirectory("bbs | 127.0.0.1:2323 | 2400 | ansi\n");
  // Starting from VT with AnsiMode off makes sure that the ANSI checks below can pass only if the
  // entry's emulation was applied.
  SelectEmulation(EmulationKind::kVt);
  app_->AnsiMode = false;
  Enter();
  DirectoryCommand();
  // A number leaves the line alone: nothing is set or opened, and the call goes out as an ATD
  // command on the port in use.
  EXPECT_TRUE(lines_set_.empty());
  EXPECT_EQ(opens_, 0);
  const std::string sent = Port().TakeOutput();
  EXPECT_NE(sent.find("ATD127.0.0.1:2323\r"), std::string::npos) << sent;
  EXPECT_EQ(app_->DialString.view(), "127.0.0.1:2323");
  EXPECT_TRUE(app_->AnsiMode);
  EXPECT_EQ(CurrentEmulationKind(), EmulationKind::kAnsi);
  EXPECT_EQ(app_->ChosenEmulation, EmulationKind::kAnsi) << "the entry's choice holds";
  EXPECT_NE(ReadDirectory().find("| last=20"), std::string::npos);
}

TEST_F(DirectoryCommandTest, ALineThatDoesNotOpenIsNamedAndThePreviousOneComesBack) {
  WriteDirectory("gone | /dev/ttyUSB9 | 9600\n");
  failing_ports_.insert(0);
  Enter();
  // The error waits for a key; then the old line opens again (which this
  // test lets succeed by clearing the failure from the error's key).
  keys_.keys.PushText("x");
  bool reopened = false;
  // Replaces the fixture's callback and leaves com1_ alone, so ComLineName goes on naming the
  // modem, which is the line to come back to.
  app_->SetComLine = [&](uint8_t, const std::string& line) {
    lines_set_.push_back(line);
    // The first call sets the entry's line, which has to fail. The second restores the old line,
    // so the failure is lifted just before that line is opened.
    if (lines_set_.size() == 2) {
      failing_ports_.clear();
      reopened = true;
    }
  };
  DirectoryCommand();
  EXPECT_TRUE(reopened);
  EXPECT_EQ(lines_set_, (std::vector<std::string>{"/dev/ttyUSB9", "modem"}));
  EXPECT_TRUE(keys_.EverShown("Unable to open /dev/ttyUSB9: COM1 is mapped to x: No such file"));
  EXPECT_TRUE(app_->TerminalUart.IsOpen());
  EXPECT_EQ(ReadDirectory(), "gone | /dev/ttyUSB9 | 9600\n") << "a call that failed is not recorded";
}

TEST_F(DirectoryCommandTest, EntriesAreAddedEditedAndDeletedFromTheList) {
  WriteDirectory("# kept\nfirst | /dev/ttyS0\n");
  // Add: a framing that is wrong is said and asked for again.
  Type("a");
  // The prompts ask for name, target, framing and emulation in this order, and Enter ends each
  // answer.
  Type("second\r");
  Type("exec:cat | tee x\r");
  Type("fast\r");
  Type("x");  // the error's key
  // Just the framing is asked for again; the name and target already typed are kept.
  Type("19200 8N1\r");
  Type("\r");  // no emulation
  // Edit the new entry (chosen after adding): keep all but the emulation.
  Type("e\r\r\r");
  // The three bare Enters before this accept the name, target and framing as offered.
  Type("plain\r");
  // Delete the first one, after a No and a Yes.
  keys_.keys.PushExtended(platform::scan::Home);
  // Answering n leaves the entry in place and still chosen, so the next d asks about the same one.
  Type("dn");
  Type("dy");
  Type(std::string(1, kEsc));
  DirectoryCommand();
  EXPECT_TRUE(keys_.EverShown("rate and framing \"fast\": expected e.g. 115200 8N1"));
  EXPECT_TRUE(keys_.EverShown("Delete first? "));
  // The bar was typed plainly and is escaped in the file. There is no last= field, since the entry
  // was never called.
  EXPECT_EQ(ReadDirectory(), "# kept\nsecond | exec:cat \\| tee x | 19200 8N1 | plain\n");
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(DirectoryCommandTest, AnAddThatIsCancelledOrNamesAnEntryTwiceChangesNothing) {
  WriteDirectory("first | /dev/ttyS0\n");
  // The name is checked as soon as it is entered, before a target is asked for, so the next key
  // answers the error.
  Type("afirst\r");  // used already
  Type("x");
  Type(std::string(1, kEsc));  // then Esc at the name cancels the add
  Type("a\r");                 // an empty name cancels too
  // Both adds have been cancelled by now, so this Esc closes the list itself.
  Type(std::string(1, kEsc));
  DirectoryCommand();
  EXPECT_TRUE(keys_.EverShown("The name \"first\" is used already"));
  EXPECT_EQ(ReadDirectory(), "first | /dev/ttyS0\n");
  EXPECT_EQ(keys_.keys.Underruns(), 0);
}

TEST_F(DirectoryCommandTest, TheHelpWindowTurnsToTheAddedKeysAndBack) {
  keys_.keys.PushExtended(platform::scan::PgDn);
  keys_.keys.PushExtended(platform::scan::PgUp);
  Type("q");
  HelpWindow();
  EXPECT_NE(keys_.Shown(0, 22).find(" PgDn: more keys "), std::string::npos);
  // An extended key is two reads.
  EXPECT_NE(keys_.Shown(2, 5).find("Alt-P  dialling directory"), std::string::npos);
  EXPECT_NE(keys_.Shown(2, 22).find(" PgUp: back "), std::string::npos);
  // PgDn takes reads 0 and 1 and PgUp reads 2 and 3, so read 4, for the q, sees the first page
  // again.
  EXPECT_EQ(keys_.Shown(4, 7).substr(17, 42), "  F1    Displays this detailed help screen");
  EXPECT_EQ(keys_.keys.Pending(), 0u);
  // The row that held the help text is blank again once the window has closed.
  EXPECT_EQ(Row(7), std::string(80, ' '));
}

}  // namespace
}  // namespace talvern::apptest
