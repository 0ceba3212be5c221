// ASCII sends and receives on a memory port and a virtual clock.
#include "transfer/ascii_engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "transfer_test_support.h"

namespace talvern {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The port's abort function is a plain procedure: it answers from here.
int abort_after = -1;  // calls until it answers true; -1 never
// With abort_after at 3, three calls answer false and the fourth true. The counter then rests at
// 0, so each later call answers true as well, like a key held down.
bool CountedAbort() {
  if (abort_after < 0) return false;
  if (abort_after == 0) return true;
  --abort_after;
  return false;
}

// Records the count of every block the send loop hands on.
class RecordingAscii : public AsciiEngine {
 public:
  using AsciiEngine::AsciiEngine;
  // Passes the block on after noting its count, so the bytes still reach the port and written_ can
  // be compared in the same run.
  void SendBlock(const uint8_t* block, uint16_t count, char kind) override {
    counts.push_back(count);
    AsciiEngine::SendBlock(block, count, kind);
  }
  std::vector<uint16_t> counts;
};

class AsciiTest : public testing::ScriptedPeerTest {
 protected:
  // abort_after is a global that outlives the fixture, so it is reset here and again in TearDown.
  // A test that ran it down to 0 would otherwise cancel the next one.
  void SetUp() override {
    ScriptedPeerTest::SetUp();
    abort_after = -1;
    port_.InstallAbortFunction(CountedAbort);
  }
  void TearDown() override { abort_after = -1; }
  // Entries from successive engines pile up in logged_, so a loop that compares the whole list
  // must clear it first.
  void Log(TransferProtocol& p) {
    p.InstallLogProc([this](TransferProtocol&, LogCode c) { logged_.push_back(c); });
  }
  std::vector<LogCode> logged_;
};

TEST_F(AsciiTest, SendsOnlyTheFilesOwnBytesInBlocksOfSixty) {
  std::string text;
  // Only capital letters, with no CR or Ctrl-Z, so both settings of the option must give the same
  // result.
  for (int i = 0; i < 130; ++i) text.push_back(static_cast<char>('A' + i % 26));
  WriteFile(dir_ / "t.txt", text);
  for (bool stop_at_ctrl_z : {true, false}) {
    written_.clear();
    logged_.clear();
    RecordingAscii engine(port_);
    if (stop_at_ctrl_z) engine.EnableOptions(transfer_option::kStopAtCtrlZ);
    engine.SetSendMask(dir_ / "t.txt");
    Log(engine);
    engine.SendFiles();
    EXPECT_EQ(LastStatus, 0);
    EXPECT_EQ(written_, text) << "no pad bytes, StopAtCtrlZ " << stop_at_ctrl_z;
    // 130 bytes make 60 + 60 + 10: the last block is handed on short instead of being filled up.
    EXPECT_EQ(engine.counts, (std::vector<uint16_t>{60, 60, 10}));
    EXPECT_EQ(logged_, (std::vector<LogCode>{LogCode::TransmitStarting, LogCode::FileSent}));
    EXPECT_EQ(engine.BytesSoFar, 130);
  }
}

TEST_F(AsciiTest, ACtrlZInTheMiddleEndsTheTextOnlyWhenAsked) {
  // The Ctrl-Z stands in a literal of its own because a hex escape takes in every hex digit that
  // follows: in "\x1Aafter" it would swallow the "af" too.
  const std::string text = "line one\r" + std::string("\x1A") + "after\r";
  WriteFile(dir_ / "z.txt", text);
  struct Case {
    bool stop_at_ctrl_z;
    std::string sent;
    // BlockNum counts CRs sent, not blocks: one before the Ctrl-Z, two in the whole text.
    uint16_t lines;
  } cases[] = {{true, "line one\r", 1}, {false, text, 2}};
  for (const Case& c : cases) {
    written_.clear();
    AsciiEngine engine(port_);
    if (c.stop_at_ctrl_z) engine.EnableOptions(transfer_option::kStopAtCtrlZ);
    engine.SetSendMask(dir_ / "z.txt");
    engine.SendFiles();
    EXPECT_EQ(LastStatus, 0);
    EXPECT_EQ(written_, c.sent);
    EXPECT_EQ(engine.BlockNum, c.lines);
  }
}

TEST_F(AsciiTest, LinePacingPausesAfterEveryCrWithAnUpdate) {
  WriteFile(dir_ / "p.txt", "ab\rcd\ref");
  AsciiEngine engine(port_);
  // No delay per character and 100 ms per line. "ab\r" leaves at 0, "cd\r" at 100 and "ef" at 200.
  // The CR itself goes out before its pause, and "ef" has no CR, so the total stays at 200.
  engine.SetDelays(0, 100);
  engine.SetSendMask(dir_ / "p.txt");
  // The clock's slept milliseconds when each character went out.
  std::vector<uint64_t> slept_at_write;
  port_.OnWrite([&](uint8_t) { slept_at_write.push_back(clock_.slept_ms()); });
  std::vector<uint64_t> slept_at_update;
  engine.InstallProgressProc([&](TransferProtocol&, bool, bool) { slept_at_update.push_back(clock_.slept_ms()); });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(slept_at_write, (std::vector<uint64_t>{0, 0, 0, 100, 100, 100, 200, 200}));
  // Updates right after each pause, then one for the block.
  EXPECT_NE(std::find(slept_at_update.begin(), slept_at_update.end(), 100), slept_at_update.end());
  EXPECT_NE(std::find(slept_at_update.begin(), slept_at_update.end(), 200), slept_at_update.end());
  EXPECT_EQ(clock_.slept_ms(), 200u);
  EXPECT_EQ(engine.BlockNum, 2);
}

TEST_F(AsciiTest, TheAbortKeyFailsASend) {
  WriteFile(dir_ / "a.txt", std::string(500, 'x'));
  AsciiEngine engine(port_);
  engine.SetSendMask(dir_ / "a.txt");
  Log(engine);
  // The engine must ask about once a character for this to work. Asked once per block of 60, the
  // 500 bytes would be gone after nine calls and the send would succeed.
  abort_after = 70;
  engine.SendFiles();
  EXPECT_EQ(LastStatus, ecode::kCancelRequested);
  EXPECT_LT(written_.size(), 100u);
  EXPECT_EQ(logged_.back(), LogCode::TransmitFailed);
}

TEST_F(AsciiTest, AReceiveEndsBySilenceCtrlZOrTheAbortKey) {
  struct Case {
    const char* what;
    std::string arrives;
    int abort_after;
    // The Ctrl-Z is stored as the last byte of the file, and what follows it is not. An abort
    // before any data still leaves an empty file that counts as received.
    std::string kept;
    int32_t min_ticks;  // the silence waited for
  } cases[] = {
      {"silence", "hello", -1, "hello", 1092},
      {"ctrl-z", "ab\r\x1A" "after", -1, "ab\r\x1A", 0},
      {"abort key", "", 3, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The Ctrl-Z case leaves "after" unread in the port; without this the abort key case would
    // receive it and its file would not be empty.
    port_.ClearInput();
    logged_.clear();
    const std::string name = dir_ / (std::string("in-") + c.what);
    AsciiEngine engine(port_);
    engine.SetReceiveName(name);
    Log(engine);
    std::vector<ErrorCode> statuses;
    // LastStatus is back to 0 when ReceiveFiles returns, so kAsciiReceive can only be seen by
    // sampling it during the progress calls.
    engine.InstallProgressProc([&](TransferProtocol&, bool, bool) { statuses.push_back(LastStatus); });
    port_.Feed(c.arrives);
    abort_after = c.abort_after;
    const int32_t start = clock_.Ticks();
    engine.ReceiveFiles();
    abort_after = -1;
    EXPECT_EQ(LastStatus, 0);
    EXPECT_EQ(ReadFile(name), c.kept);
    EXPECT_EQ(logged_, (std::vector<LogCode>{LogCode::ReceiveStarting, LogCode::FileReceived}));
    EXPECT_GE(clock_.Ticks() - start, c.min_ticks);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), ecode::kAsciiReceive), statuses.end());
    if (c.what == std::string("ctrl-z")) {
      EXPECT_EQ(engine.BlockNum, 1);
      EXPECT_EQ(port_.InputCount(), 5);  // nothing read past the Ctrl-Z
    }
  }
}

TEST_F(AsciiTest, TheAbortKeyEndsAReceiveThatNeverFallsSilent) {
  std::string noise(4000, 'n');
  const std::string name = dir_ / "noise.txt";
  AsciiEngine engine(port_);
  engine.SetReceiveName(name);
  port_.Feed(noise);
  // Ten asks answer false and let 10 x 60 = 600 bytes through; the eleventh ends the receive.
  // Unlike a send, an aborted receive ends with status 0 and keeps its data.
  abort_after = 10;  // asked once a block: ten blocks in
  engine.ReceiveFiles();
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(ReadFile(name), std::string(600, 'n'));
  EXPECT_GT(port_.InputCount(), 0);  // the rest of the stream is left on the line
}

TEST_F(AsciiTest, ALongReceiveIsKeptWhole) {
  const std::string text = testing::TestData(3000);  // within the port's input buffer
  std::string clean;
  for (char c : text) {
    // A Ctrl-Z in the test data would end the receive early, so the expected size is that of the
    // stripped text, which may be under 3000.
    if (c != '\x1A') clean.push_back(c);
  }
  const std::string name = dir_ / "long.txt";
  AsciiEngine engine(port_);
  engine.SetReceiveName(name);
  port_.Feed(clean);
  engine.ReceiveFiles();
  EXPECT_EQ(LastStatus, 0);
  EXPECT_TRUE(ReadFile(name) == clean);
  EXPECT_EQ(engine.BytesSoFar, static_cast<int64_t>(clean.size()));
}

TEST_F(AsciiTest, ReceiveRefusalsAsForTheOtherProtocols) {
  AsciiEngine unnamed(port_);
  unnamed.ReceiveFiles();
  EXPECT_EQ(LastStatus, ecode::kNoReceiveName);

  // The second refusal: an existing file is neither replaced nor appended to, and the receive is
  // logged as skipped, not received.
  WriteFile(dir_ / "there.txt", "old");
  AsciiEngine engine(port_);
  engine.SetReceiveName(dir_ / "there.txt");
  Log(engine);
  port_.Feed("new");
  engine.ReceiveFiles();
  EXPECT_EQ(BaseCode(LastStatus), ecode::kFileExists);
  EXPECT_EQ(logged_.back(), LogCode::ReceiveSkipped);
  EXPECT_EQ(ReadFile(dir_ / "there.txt"), "old");
  EXPECT_EQ(written_, "");  // nothing goes to the remote
}

}  // namespace
}  // namespace talvern
