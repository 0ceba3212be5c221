#include "app/abort_rules.h"

#include <gtest/gtest.h>

#include "app/command_keys.h"

namespace talvern {
namespace {

TEST(AbortRulesTest, KeysByDirection) {
  struct Case {
    uint8_t key;
    bool extended;
    bool aborts_upload;
    bool aborts_download;
  };
  const Case cases[] = {
      {27, false, true, true},                       // Esc
      {3, false, true, true},                        // Ctrl-C
      {scan_code::kCtrlPgDn, true, true, false},      // named in the upload window
      {scan_code::kCtrlPgUp, true, false, true},      // named in the download window
      {'a', false, false, false},
      {scan_code::kCtrlPgDn, false, false, false},   // the plain byte 0x76 is 'v'
      {27, true, false, false},                      // an extended key with scan code 27
      {scan_code::kF1, true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyAborts(c.key, c.extended, kUploadDirection), c.aborts_upload) << int(c.key);
    EXPECT_EQ(KeyAborts(c.key, c.extended, kDownloadDirection), c.aborts_download) << int(c.key);
  }
}

TEST(AbortRulesTest, CarrierCountsOnlyInATransferBegunWithCarrier) {
  struct Case {
    bool active;
    bool carrier_at_start;
    bool carrier_now;
    bool lost;
  };
  const Case cases[] = {
      {false, false, false, false},  // dialling: DCD low is normal
      {false, true, false, false},
      {true, false, false, false},   // a cable without DCD
      {true, false, true, false},
      {true, true, true, false},
      {true, true, false, true},     // the line dropped
  };
  for (const Case& c : cases) {
    CarrierWatch explicit_start;
    explicit_start.TransferStarting(c.carrier_at_start);
    if (c.active) {  // before the flag rises
      EXPECT_FALSE(explicit_start.CarrierLost(false, c.carrier_now));
    }
    EXPECT_EQ(explicit_start.CarrierLost(c.active, c.carrier_now), c.lost)
        << c.active << c.carrier_at_start << c.carrier_now;

    // A transfer first seen by the hook samples DCD then.
    CarrierWatch first_seen;
    if (c.active) {
      EXPECT_FALSE(first_seen.CarrierLost(true, c.carrier_at_start));
    }
    EXPECT_EQ(first_seen.CarrierLost(c.active, c.carrier_now), c.lost);
  }
}

TEST(AbortRulesTest, EachTransferSamplesAgain) {
  CarrierWatch w;
  EXPECT_FALSE(w.CarrierLost(true, true));
  EXPECT_TRUE(w.CarrierLost(true, false));
  EXPECT_FALSE(w.CarrierLost(false, false));  // transfer over
  EXPECT_FALSE(w.CarrierLost(true, false));   // the next began without carrier
  EXPECT_FALSE(w.CarrierLost(true, false));
  EXPECT_FALSE(w.CarrierLost(false, false));
  w.TransferStarting(true);
  EXPECT_FALSE(w.CarrierLost(true, true));
  EXPECT_TRUE(w.CarrierLost(true, false));
}

TEST(CommandKeysTest, ScanCodes) {
  const std::pair<uint8_t, TerminalCommand> cases[] = {
      {0x3B, TerminalCommand::kHelp},     {0x3C, TerminalCommand::kPortParameters},
      {0x3D, TerminalCommand::kDial},     {0x3E, TerminalCommand::kCapture},
      {0x3F, TerminalCommand::kOptions},  {0x40, TerminalCommand::kHangUp},
      {0x49, TerminalCommand::kUpload},   {0x51, TerminalCommand::kDownload},
      {0x20, TerminalCommand::kDosShell}, {0x2D, TerminalCommand::kQuit},
      {0x48, TerminalCommand::kSend},     {0x41, TerminalCommand::kSend},  // Up arrow, F7
  };
  for (auto [scan, command] : cases) EXPECT_EQ(CommandForScanCode(scan), command) << int(scan);
}

}  // namespace
}  // namespace talvern
