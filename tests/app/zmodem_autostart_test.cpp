// ZMODEM auto-start in the terminal: the opening found in the received
// stream, the transfer it starts, and the bytes handed to the engine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/command_keys.h"
#include "app/settings_dialogs.h"
#include "app/terminal_loop.h"
#include "app/transfer_commands.h"
#include "app_fixture.h"
#include "testing/stub_engine.h"

namespace talvern::apptest {
namespace {

// What sz and rz send first.
const std::string kSzOpening = std::string("rz\r**\x18" "B00000000000000\r\x8a\x11");
// The literal is split after `\x18` because `B` is a hex digit: joined, the escape would go on
// reading `B0100000...` as part of one character.
const std::string kRzOpening = std::string("**\x18" "B0100000023be50\r\x8a\x11");

// An engine that takes whatever the line holds when it runs.
class TakingEngine final : public testing::StubEngine {
 public:
  // The taken bytes go to the fixture's string by reference, since the engine is a temporary that
  // is gone once the call under test has returned.
  TakingEngine(CommPort& port, std::string& taken) : StubEngine(port), port_(port), taken_(taken) {
    BatchCapable = true;
  }
  void ReceiveFiles() override { Take(); }
  void SendFiles() override { Take(); }

 private:
  // Drains the port until it reports no input and appends to `taken_`, so bytes put in front of
  // the waiting input show up first in the string.
  void Take() {
    while (port_.HasInput()) {
      uint8_t c = 0;
      port_.ReadChar(c);
      taken_ += char(c);
    }
    LastStatus = 0;
  }
  CommPort& port_;
  std::string& taken_;
};

class ZmodemAutoStartTest : public AppTest {
 protected:
  void SetUp() override {
    OpenDefaults();
    Port().answer_ok = false;
    app_->AnsiMode = false;
  }
  // The keys are queued before the loop starts because `TerminalLoop` does not return until it is
  // told to quit. The 200 idle polls give it turns to read what the test fed; then Alt-X and `y`
  // end it. Feed the port before calling this.
  void RunLoop() {
    ClosePopup(app_->TerminalWindow);
    PopupStack.Entries[0] = nullptr;
    keys_.keys.PushIdlePolls(200);
    Extended(scan_code::kAltX);
    Type("y");
    TerminalLoop();
  }
  std::unique_ptr<TransferProtocol> Engine() { return std::make_unique<TakingEngine>(Port(), taken_); }
  std::string taken_;
};

TEST_F(ZmodemAutoStartTest, ASenderOrAReceiverStartsItsTransferOnceWithItsOpening) {
  struct Case {
    std::string stream;
    ZmodemPeer peer;
    std::string shown;  // the text before the opening, and the opening's six bytes
  } cases[] = {
      {kSzOpening, ZmodemPeer::kSender, "rz\r**\x18" "B00"},
      {kRzOpening, ZmodemPeer::kReceiver, "**\x18" "B01"},
  };
  // Both cases share one fixture, so the screen and the popup stack are reset before each run.
  for (const Case& c : cases) {
    platform::ResetScreen();
    ResetPopupStack();
    std::vector<std::pair<ZmodemPeer, std::string>> started;
    // The header is copied into a string inside the callback, as a span does not own its bytes and
    // the checks run after the loop has ended.
    app_->ZmodemCommand = [&](ZmodemPeer peer, std::span<const uint8_t> header) {
      started.emplace_back(peer, std::string(header.begin(), header.end()));
    };
    Port().Feed(c.stream);
    RunLoop();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, c.peer);
    // For `sz` the shown text has 9 bytes, so the opening is taken from offset 3, past `rz\r`; for
    // `rz` it has 6, so from offset 0.
    EXPECT_EQ(started[0].second, c.stream.substr(c.shown.size() - 6, 6));
  }
}

TEST_F(ZmodemAutoStartTest, WhatFollowsAnOpeningStaysOnTheLineForTheEngine) {
  // The terminal takes its input by the block: text with stars before the
  // opening is shown, and nothing after the opening is taken, whether or
  // not the port keeps a block's delimiter.
  const std::string before = "a*b** *\r\n";
  const std::string after = "000000000000\r\x8a\x11" "data";
  for (bool keep : {true, false}) {
    platform::ResetScreen();
    ResetPopupStack();
    Port().SetOptions(keep ? DefaultPortOptions : DefaultPortOptions & ~port_option::kKeepDelimiter);
    std::string header, left;
    app_->ZmodemCommand = [&](ZmodemPeer, std::span<const uint8_t> bytes) {
      header.assign(bytes.begin(), bytes.end());
      while (Port().HasInput()) {
        uint8_t c = 0;
        Port().ReadChar(c);
        left += char(c);
      }
    };
    Port().Feed(before + "**\x18" "B00" + after);
    RunLoop();
    EXPECT_EQ(header, "**\x18" "B00") << keep;
    EXPECT_EQ(left, after) << keep;
    EXPECT_EQ(Row(2).substr(0, 7), "a*b** *") << keep;
  }
}

TEST_F(ZmodemAutoStartTest, WithAutoStartOffTheOpeningIsJustText) {
  int started = 0;
  app_->ZmodemCommand = [&](ZmodemPeer, std::span<const uint8_t>) { ++started; };
  app_->ZmodemAutoStart = false;
  Port().Feed("**\x18" "B00000000000000 ");
  RunLoop();
  EXPECT_EQ(started, 0);
  // The 19 cells are two pads, the `\x18` glyph, `B` with 14 zeros, and the space.
  EXPECT_EQ(Row(2).substr(0, 19), "**\x18" "B00000000000000 ");
}

TEST_F(ZmodemAutoStartTest, TheEngineReadsTheOpeningFirst) {
  // The terminal took the first six bytes; the rest is still on the line.
  const std::string header = "**\x18" "B00";
  Port().Feed("000000000000\r\x8a\x11");
  DownloadWith(Engine(), {reinterpret_cast<const uint8_t*>(header.data()), header.size()});
  EXPECT_EQ(taken_, header + "000000000000\r\x8a\x11");
  EXPECT_EQ(app_->TransferDirection, kDownloadDirection);
}

TEST_F(ZmodemAutoStartTest, AnUploadTheUserDeclinesLeavesTheLineAlone) {
  const std::string header = "**\x18" "B01";
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size());
  Port().Feed("rest");
  Type("\x1b");
  UploadWith(Engine(), bytes);
  EXPECT_TRUE(keys_.EverShown("Enter file to upload: "));
  EXPECT_EQ(taken_, "");
  EXPECT_EQ(Port().InputCount(), 4) << "the opening is not put back to be found again";

  const std::string name = Path("up.txt");
  std::ofstream(name) << "data";
  Type(name + "\r");
  UploadWith(Engine(), bytes);
  // The same four bytes are still waiting from the first attempt, so the accepted upload reads the
  // header and then `rest`.
  EXPECT_EQ(taken_, header + "rest");
}

TEST_F(ZmodemAutoStartTest, OptionsZTogglesAutoStart) {
  Type("zz\x1b");
  OptionsDialog();
  EXPECT_TRUE(app_->ZmodemAutoStart);
  // The body's last row, under "T - Clear terminal window".
  EXPECT_EQ(keys_.Shown(0, 17).substr(5, 36), "    Z - ZMODEM auto-start      [On ]");
  // Each `Shown` index is the screen at a later key: before the first `z`, after it, and after the
  // second. Column 36 is the 5 skipped above plus 31 characters of label.
  EXPECT_EQ(keys_.Shown(1, 17).substr(36, 5), "[Off]");
  EXPECT_EQ(keys_.Shown(2, 17).substr(36, 5), "[On ]");
  EXPECT_EQ(keys_.Shown(0, 16).substr(5, 29), "    T - Clear terminal window");
}

}  // namespace
}  // namespace talvern::apptest
