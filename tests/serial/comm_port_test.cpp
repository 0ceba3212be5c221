/*
 * Exercises the port logic of CommPort through an in-memory port and a virtual clock, so error
 * reporting, waits and delimiter search run without a line and without real time passing. A test
 * feeds or configures port_, makes a call and reads LastStatus, the global where the port leaves
 * its code. The error handler and the abort function are plain functions with no context of their
 * own, so what they see and answer passes through file-level variables. The fixture resets
 * handler_log and abort_now before a test, so nothing recorded earlier leaks in.
 */
#include "serial/comm_port.h"

#include <gtest/gtest.h>

#include "testing/virtual_tick_source.h"
#include "testing/memory_port.h"

namespace talvern {
namespace {

using platform::ScopedTickSource;
using platform::VirtualTickSource;
using testing::MemoryPort;

struct HandlerLog {
  int calls = 0;
  ErrorCode last = 0;
  CommPort* owner = nullptr;
};
HandlerLog handler_log;

// Zeroes the code after recording it, so a port that took the handler's change over would end with
// LastStatus 0 instead of the reported code.
void RecordingHandler(CommPort& owner, ErrorCode& code) {
  ++handler_log.calls;
  handler_log.last = code;
  handler_log.owner = &owner;
  code = 0;  // must be discarded
}

bool abort_now = false;
bool AbortWhenAsked() { return abort_now; }

class CommPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_log = {};
    abort_now = false;
  }
  // Must stay declared before scope_, which is built from it and has to be destroyed first.
  // Starting at 100 makes one idle tick show as 101.
  VirtualTickSource clock_{100};
  ScopedTickSource scope_{clock_};
  MemoryPort port_;
};

TEST_F(CommPortTest, ReportErrorWithoutHandlerOnlySetsLastStatus) {
  port_.ReportError(12921);
  EXPECT_EQ(LastStatus, 12921);
  EXPECT_EQ(handler_log.calls, 0);
}

TEST_F(CommPortTest, HandlerIsCalledOnceWithOwnerAndItsChangesAreDiscarded) {
  port_.InstallErrorHandler(RecordingHandler);
  port_.ReportError(12923);
  EXPECT_EQ(handler_log.calls, 1);
  EXPECT_EQ(handler_log.last, 12923);
  EXPECT_EQ(handler_log.owner, &port_);
  EXPECT_EQ(LastStatus, 12923);
}

// During a transfer the leading ten thousand is dropped: 12921 becomes 2921. The handler runs
// first and still gets 12921.
TEST_F(CommPortTest, TransferActiveReducesToBaseAfterTheHandler) {
  port_.InstallErrorHandler(RecordingHandler);
  port_.SetTransferActive(true);
  port_.ReportError(12921);
  EXPECT_EQ(handler_log.last, 12921);  // the handler sees the full code
  EXPECT_EQ(LastStatus, 2921);
  port_.SetTransferActive(false);
  port_.ReportError(12921);
  EXPECT_EQ(LastStatus, 12921);
}

// ReadChar leaves the base code 2922 even with no transfer active, while the handler is given
// 12922. The byte is overwritten with 0xFF.
TEST_F(CommPortTest, EmptyReadLeavesNoCharsEvenWhenHandlerClearsTheCode) {
  port_.InstallErrorHandler(RecordingHandler);
  uint8_t c = 0;
  port_.ReadChar(c);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(LastStatus, 2922);
  EXPECT_EQ(handler_log.last, 12922);
}

TEST_F(CommPortTest, WaitEndedTimesOutThenAborts) {
  TickTimer timer;
  // Two ticks from 100: the answers at 100, 101 and 102 are false, and the one at 103 is true, so
  // a timer ends only once more than its count has passed.
  StartTimer(timer, 2);
  EXPECT_FALSE(port_.WaitEnded(timer));  // each false answer idles one tick
  EXPECT_FALSE(port_.WaitEnded(timer));
  EXPECT_FALSE(port_.WaitEnded(timer));
  EXPECT_TRUE(port_.WaitEnded(timer));
  EXPECT_EQ(LastStatus, 2923);

  port_.InstallAbortFunction(AbortWhenAsked);
  StartTimer(timer, 100);
  EXPECT_FALSE(port_.WaitEnded(timer));
  abort_now = true;
  EXPECT_TRUE(port_.WaitEnded(timer));
  EXPECT_EQ(LastStatus, 2926);
}

TEST_F(CommPortTest, ReadCharWaitZeroTimesOutAtTheNextTick) {
  uint8_t c = 'x';
  port_.ReadCharWait(c, 0);
  EXPECT_EQ(LastStatus, 12923);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(clock_.Ticks(), 101);
}

TEST_F(CommPortTest, ReadCharWaitTakesInputThatArrivesWhileWaiting) {
  // The step replaces the default idling, so it has to advance the clock itself or the wait would
  // never reach its end.
  clock_.SetIdleStep([this](VirtualTickSource& clock) {
    clock.Advance(1);
    if (clock.Ticks() == 105) port_.Feed("Z");
  });
  uint8_t c = 0;
  port_.ReadCharWait(c, 18);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(c, 'Z');
  EXPECT_EQ(clock_.Ticks(), 105);
}

TEST_F(CommPortTest, ReadCharWaitAbortIsReported) {
  port_.InstallAbortFunction(AbortWhenAsked);
  abort_now = true;
  uint8_t c = 0;
  port_.ReadCharWait(c, 18);
  EXPECT_EQ(LastStatus, 12926);
}

// The interrupt service took a character in just as the line dropped: the
// character was there first and is read; the abort waits for the next call.
CommPort* feeding_port = nullptr;
// The abort function gets no argument, so the port comes from feeding_port. The downcast holds
// because the only port stored there is the fixture's MemoryPort.
bool FeedThenAbort() {
  static_cast<MemoryPort*>(feeding_port)->Feed("A");
  return true;
}

TEST_F(CommPortTest, ReadCharWaitTakesACharacterThatCameWithTheAbort) {
  feeding_port = &port_;
  port_.InstallAbortFunction(FeedThenAbort);
  uint8_t c = 0;
  port_.ReadCharWait(c, 18);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(c, 'A');
  // Removed first, since another call would feed a second A. The timeout then shows that the first
  // one was taken out of the buffer.
  port_.InstallAbortFunction(nullptr);
  port_.ReadCharWait(c, 0);
  EXPECT_EQ(BaseCode(LastStatus), ecode::kTimeout);
}

TEST_F(CommPortTest, StringCompleteByLengthOrFoldedDelimiter) {
  port_.Feed("abGd");
  EXPECT_TRUE(port_.StringComplete(4, CharSet{}));
  EXPECT_FALSE(port_.StringComplete(5, CharSet{}));
  // Length 0 means no length limit, so with an empty set nothing can complete the string.
  EXPECT_FALSE(port_.StringComplete(0, CharSet{}));
  EXPECT_FALSE(port_.StringComplete(0, CharSet::Of({'g'})));
  port_.SetOptions(DefaultPortOptions | port_option::kAnyCaseDelimiters);
  EXPECT_TRUE(port_.StringComplete(0, CharSet::Of({'g'})));
  // Positions count from 1: G is third in "abGd". A delimiter that is not there gives 4, the
  // number of characters waiting.
  EXPECT_EQ(port_.DelimiterPosition(CharSet::Of({'g'})), 3);
  EXPECT_EQ(port_.DelimiterPosition(CharSet::Of({'q'})), 4);
}

TEST_F(CommPortTest, CarrierPresentKeepsDeltasAndZeroMaskClearsThem) {
  port_.SetModemStatus(modem_status::kDcd | modem_status::kDeltaDcd | modem_status::kDeltaCts);
  EXPECT_TRUE(port_.CarrierPresent());
  EXPECT_EQ(port_.ModemStatusBits(0xFF) & 0x0F, modem_status::kDeltaDcd | modem_status::kDeltaCts);
  // The argument is the mask of bits to keep after the read: 0xFF above left the deltas in place,
  // 0 wipes the image, levels included.
  port_.ModemStatusBits(0);
  EXPECT_EQ(port_.ModemStatusBits(0xFF), 0);
}

TEST_F(CommPortTest, ChangeHelpersKeepTheOtherSettings) {
  port_.ConfigureLine(9600, parity::kEven, 7, 2);
  port_.ChangeBaud(19200);
  port_.ChangeParity(parity::kOdd);
  int32_t b;
  uint8_t p, d, s;
  port_.QueryLine(b, p, d, s, false);
  EXPECT_EQ(b, 19200);
  EXPECT_EQ(p, parity::kOdd);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(s, 2);
  port_.ChangeDtr(false);
  EXPECT_EQ(port_.ModemControlBits() & 3, modem_control::kRts);
}

// The partner is found by distance and not by being a letter: 103 pairs with 71, but also 127 with
// 95 and 91 with 123.
TEST(CharSetTest, FoldingPairsCodesThirtyTwoApart) {
  const CharSet folded = FoldDelimiterCase(CharSet::Of({'g', 'O', 127, 91}));
  for (int v : {int{'g'}, int{'G'}, int{'O'}, int{'o'}, 127, 95, 91, 123}) EXPECT_TRUE(folded.Contains(static_cast<uint8_t>(v))) << v;
  EXPECT_FALSE(folded.Contains('h'));
  EXPECT_TRUE(FoldDelimiterCase(CharSet{}).Empty());
}

}  // namespace
}  // namespace talvern
