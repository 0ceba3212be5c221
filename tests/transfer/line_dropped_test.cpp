// A far end that went away before the transfer even began (a child that
// exited at once, a connection closed while the engine was being set up):
// every engine ends at its first wait, as it would had the end come a
// moment later. A line that never had carrier (a cable without DCD) still
// transfers: it waits out the engine's own budget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "serial/error_codes.h"
#include "transfer/engine_factory.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

TransferProtocol* running = nullptr;
bool Dropped() { return running != nullptr && running->LineDropped(); }

class LineDropped : public testing::ScriptedPeerTest {
 protected:
  // How a transfer on the silent, carrierless port ends: its status and the
  // ticks it waited.
  struct Outcome {
    ErrorCode status;
    int32_t ticks;
  };
  Outcome Run(ProtocolType protocol, bool send, bool far_end_ended) {
    // As talvern-xfer runs it: ZMODEM's cancel purges input for a time the
    // rate sets.
    port_.ConfigureLine(115200, parity::kNone, 8, 1);
    port_.SetModemStatus(0);
    port_.SetFarEndEnded(far_end_ended);
    port_.InstallAbortFunction(Dropped);
    EngineSettings settings;
    settings.block_wait = 18;
    settings.start_wait = 18;
    settings.start_retries = 3;
    settings.receive_dir = dir_.path();
    std::unique_ptr<TransferProtocol> engine = MakeEngine(protocol, port_, settings);
    running = engine.get();
    const std::string file = dir_.path() + "/f";
    testing::WriteFile(file, "a file to send");
    const int32_t start = clock_.Ticks();
    if (send) {
      engine->NextNameFunc = [file, given = false](TransferProtocol&, std::string& name) mutable {
        LastStatus = given ? ecode::kNoMatchingFiles : 0;
        name = file;
        return !std::exchange(given, true);
      };
      engine->SetSendMask(file);
      engine->SendFiles();
    } else {
      if (!engine->BatchCapable) engine->SetReceiveName("g");
      engine->ReceiveFiles();
    }
    running = nullptr;
    port_.InstallAbortFunction(nullptr);
    return {BaseCode(LastStatus), clock_.Ticks() - start};
  }
};

TEST_F(LineDropped, AFarEndGoneBeforeTheStartEndsTheTransferAtOnce) {
  for (ProtocolType p : {Protocol::Xmodem1K, Protocol::Ymodem, Protocol::YmodemG, Protocol::Zmodem, Protocol::Kermit}) {
    for (bool send : {true, false}) {
      SCOPED_TRACE(std::string(ProtocolTypeName(p)) + (send ? " send" : " receive"));
      const Outcome gone = Run(p, send, true);
      // Ended by the abort the dropped line makes, not by the line's silence,
      // in less than one handshake wait.
      EXPECT_TRUE(gone.status == ecode::kLineDropped || gone.status == ecode::kUserAbort ||
                  gone.status == ecode::kCancelRequested)
          << gone.status;
      EXPECT_LT(gone.ticks, 18);

      const Outcome never = Run(p, send, false);
      EXPECT_NE(never.status, 0);
      EXPECT_NE(never.status, ecode::kLineDropped);
      EXPECT_NE(never.status, ecode::kUserAbort);
      EXPECT_NE(never.status, ecode::kCancelRequested);
      EXPECT_GT(never.ticks, gone.ticks);
    }
  }
}

}  // namespace
}  // namespace talvern
