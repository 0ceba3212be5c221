// XMODEM against scripted peers on a virtual clock: every wait ends at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "testing/virtual_tick_source.h"
#include "testing/memory_port.h"
#include "transfer/xmodem_engine.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

using namespace xmodem_char;
using testing::ReadFile;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;
using testing::XmodemBlock;

using Step = testing::ScriptStep;
class ScriptedLine : public testing::ScriptedPeerTest {};

const std::string kCancel = "\x18\x18\x18\x08\x08\x08";

TEST_F(ScriptedLine, SenderGivesUpOnASilentReceiver) {
  WriteFile(dir_ / "f", "data");
  XmodemEngine engine(port_, false, false);
  engine.SetSendMask(dir_ / "f");
  int failed = 0;
  engine.InstallLogProc([&](TransferProtocol&, LogCode c) { failed += c == LogCode::TransmitFailed; });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, ecode::kTimeout);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(port_.TakeOutput(), "");
  EXPECT_GE(clock_.Ticks(), 10 * 182);
}

// The line's own end: carrier there at the start, gone while the sender
// waits for its EOT's ACK.
bool carrier_gone = false;
bool CarrierGone() { return carrier_gone; }

// A receiver that ACKs the only block, then at the EOT hangs up (the
// transfer fails at once with that status, unless the far end said it
// succeeded as it ended: its ACK was lost on the way) or stays silent with
// the line up (the EOT is repeated until the retries run out).
TEST_F(ScriptedLine, ReceiverGoneAtTheEnd) {
  WriteFile(dir_ / "f", "data");
  const struct {
    bool hangs_up;
    bool succeeded;
    ErrorCode status;
  } cases[] = {{true, false, ecode::kHungUpBeforeEndAck}, {true, true, 0}, {false, false, ecode::kTimeout}};
  for (const auto& [hangs_up, succeeded, status] : cases) {
    port_.SetFarEndSucceeded(hangs_up && succeeded);
    port_.SetModemStatus(modem_status::kDcd);
    carrier_gone = false;
    port_.InstallAbortFunction(CarrierGone);
    XmodemEngine engine(port_, false, false);
    engine.SetSendMask(dir_ / "f");
    port_.Feed("C");
    std::string out;
    port_.OnWrite([&, hangs_up = hangs_up](uint8_t ch) {
      out.push_back(static_cast<char>(ch));
      if (out.size() == 3 + 128 + 2) port_.Feed("\x06");
      if (hangs_up && ch == kEot && out.size() > 3 + 128 + 2) {
        port_.SetModemStatus(0);
        carrier_gone = true;
      }
    });
    const int32_t start = clock_.Ticks();
    engine.SendFiles();
    port_.InstallAbortFunction(nullptr);
    const auto eots = std::count(out.begin(), out.end(), static_cast<char>(kEot));
    EXPECT_EQ(BaseCode(LastStatus), status) << hangs_up << succeeded;
    if (hangs_up) {
      EXPECT_LT(clock_.Ticks() - start, 18);
      EXPECT_EQ(eots, 1);
    } else {
      EXPECT_GT(eots, 3);
    }
  }
  port_.SetFarEndSucceeded(false);
}

// An ACK damaged on the line is no ACK: the block goes again.
TEST_F(ScriptedLine, ADamagedReplyIsNotTakenAsAnAck) {
  const std::string data = TestData(100);
  WriteFile(dir_ / "f", data);
  XmodemEngine engine(port_, false, false);
  engine.SetSendMask(dir_ / "f");
  port_.Feed("C");
  const std::string b1 = XmodemBlock(1, data, true);
  std::string out;
  port_.OnWrite([&](uint8_t ch) {
    out.push_back(static_cast<char>(ch));
    if (out == b1) {
      port_.Feed("\x06");
      port_.InjectOverflow();
    }
    if (out == b1 + b1) port_.Feed("\x06");
    if (out == b1 + b1 + "\x04") port_.Feed("\x06");
  });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(out, b1 + b1 + "\x04");
}

// A line that held a block past the sender's wait delivers it and the copy
// sent after the silence together, and both are answered: the second ACK
// belongs to the first block, and taken for the next one it would put the
// sender a block ahead of every later reply (here the NAK of the next block).
TEST_F(ScriptedLine, ALateAnswerToAHeldBlockIsNotTakenForTheNext) {
  const std::string data = TestData(200);
  WriteFile(dir_ / "f", data);
  XmodemEngine engine(port_, false, false);
  engine.SetSendMask(dir_ / "f");
  port_.Feed("C");
  const std::string b1 = XmodemBlock(1, data.substr(0, 128), true);
  const std::string b2 = XmodemBlock(2, data.substr(128), true);
  std::string out;
  port_.OnWrite([&](uint8_t ch) {
    out.push_back(static_cast<char>(ch));
    if (out == b1 + b1) port_.Feed("\x06\x06");
    if (out == b1 + b1 + b2) port_.Feed("\x15");
    if (out == b1 + b1 + b2 + b2 || out == b1 + b1 + b2 + b2 + "\x04") port_.Feed("\x06");
  });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(out, b1 + b1 + b2 + b2 + "\x04");
}

TEST_F(ScriptedLine, StartRequestChoosesTheCheck) {
  const std::string data = TestData(200);
  WriteFile(dir_ / "f", data);
  struct Case {
    char start;
    bool crc;
    ProtocolType type;
  } cases[] = {{'\x15', false, Protocol::Xmodem}, {'C', true, Protocol::XmodemCRC}};
  for (const Case& c : cases) {
    written_.clear();
    port_.TakeOutput();
    XmodemEngine engine(port_, false, false);
    engine.SetSendMask(dir_ / "f");
    // Each block is ACKed; the EOT is NAKed once then ACKed.
    port_.Feed(std::string(1, c.start));
    const std::string b1 = XmodemBlock(1, data.substr(0, 128), c.crc);
    const std::string b2 = XmodemBlock(2, data.substr(128), c.crc);
    std::string out;
    port_.OnWrite([&](uint8_t ch) {
      out.push_back(static_cast<char>(ch));
      if (out == b1 || out == b1 + b2) port_.Feed("\x06");
      if (out == b1 + b2 + "\x04") port_.Feed("\x15");
      if (out == b1 + b2 + "\x04\x04") port_.Feed("\x06");
    });
    engine.SendFiles();
    EXPECT_EQ(LastStatus, 0);
    EXPECT_EQ(out, b1 + b2 + "\x04\x04");
    EXPECT_EQ(engine.ProtocolType, c.type);
    EXPECT_EQ(engine.CheckType, c.crc ? CheckType::Crc16 : CheckType::Checksum);
  }
}

TEST_F(ScriptedLine, OneKSenderFallsBackToShortBlocks) {
  const std::string data = TestData(1024);
  WriteFile(dir_ / "f", data);
  XmodemEngine engine(port_, true, false);
  engine.SetSendMask(dir_ / "f");
  port_.Feed("C");
  int nak_left = 6;
  std::string pending;
  std::vector<std::string> short_blocks;
  port_.OnWrite([&](uint8_t ch) {
    pending.push_back(static_cast<char>(ch));
    if (pending[0] == '\x02' && pending.size() == 1029) {
      pending.clear();
      port_.Feed(nak_left-- > 0 ? "\x15" : "\x06");
    } else if (pending[0] == '\x01' && pending.size() == 133) {
      short_blocks.push_back(pending);
      pending.clear();
      port_.Feed("\x06");
    } else if (pending == "\x04") {
      pending.clear();
      port_.Feed("\x06");
    }
  });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, 0);
  ASSERT_EQ(short_blocks.size(), 8u);
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(short_blocks[i], XmodemBlock(static_cast<uint8_t>(1 + i), data.substr(i * 128, 128), true));
  }
}

// A file that stops being readable half-way.
class FailingReadEngine : public XmodemEngine {
 public:
  using XmodemEngine::XmodemEngine;
  bool ReadSendBlock(uint8_t* block, uint16_t& count) override {
    if (FilePos >= 256) {
      Port->ReportError(162);
      count = 0;
      return true;
    }
    return XmodemEngine::ReadSendBlock(block, count);
  }
};

TEST_F(ScriptedLine, ReadErrorFailsTheFileWithoutEot) {
  WriteFile(dir_ / "f", TestData(1000));
  FailingReadEngine engine(port_, false, false);
  engine.SetSendMask(dir_ / "f");
  LogCode last_log = LogCode::FileSent;
  engine.InstallLogProc([&](TransferProtocol&, LogCode c) { last_log = c; });
  port_.Feed("C");
  std::string out;
  port_.OnWrite([&](uint8_t ch) {
    out.push_back(static_cast<char>(ch));
    if (out.size() % 133 == 0 && out.back() != '\x08') port_.Feed("\x06");
  });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, 162);
  EXPECT_EQ(last_log, LogCode::TransmitFailed);
  ASSERT_GE(out.size(), 266u + kCancel.size());
  EXPECT_EQ(out.substr(266), kCancel);  // two blocks, then the cancel: no EOT
}

TEST_F(ScriptedLine, EmptyFileWaitsForTheStartRequest) {
  WriteFile(dir_ / "empty", "");
  XmodemEngine engine(port_, false, false);
  engine.SetSendMask(dir_ / "empty");
  int32_t eot_at = -1;
  clock_.SetIdleStep([&](platform::VirtualTickSource& c) {
    c.Advance(1);
    if (c.Ticks() == 50) port_.Feed("C");
  });
  port_.OnWrite([&](uint8_t ch) {
    if (ch == kEot && eot_at < 0) {
      eot_at = clock_.Ticks();
      port_.Feed("\x06");
    }
  });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, 0);
  EXPECT_GE(eot_at, 50);
}

// A receiver that asked before the sender was ready to read, with more of
// its own output behind the request (rx and rb write their messages to the
// same terminal): that request is answered at once. It asks again only
// about 14 s later, and a sender that lost the first waits for that.
TEST_F(ScriptedLine, AnEarlyRequestWithOutputBehindItIsAnswered) {
  const std::string data = TestData(100);
  WriteFile(dir_ / "f", data);
  const std::string queued[] = {
      "C",
      "C\r\n",
      "Crx: ready to receive f\r\n",
      "\nrx: ready to receive f\r\nC",
      "\x06\x06" "C",
      "CCC\r\n",
  };
  const std::string b1 = XmodemBlock(1, data, true);
  for (const std::string& early : queued) {
    port_.TakeOutput();
    XmodemEngine engine(port_, false, false);
    engine.SetSendMask(dir_ / "f");
    port_.Feed(early);
    int32_t block_at = -1;
    clock_.SetIdleStep([&](platform::VirtualTickSource& c) {
      c.Advance(1);
      if (c.Ticks() % 252 == 0) port_.Feed("C");  // the receiver asks again
    });
    std::string out;
    port_.OnWrite([&](uint8_t ch) {
      out.push_back(static_cast<char>(ch));
      if (out == b1) {
        block_at = clock_.Ticks();
        port_.Feed("\x06");
      }
      if (out == b1 + "\x04") port_.Feed("\x06");
    });
    const int32_t start = clock_.Ticks();
    engine.SendFiles();
    EXPECT_EQ(LastStatus, 0) << ::testing::PrintToString(early);
    EXPECT_EQ(out, b1 + "\x04") << ::testing::PrintToString(early);
    EXPECT_LT(block_at - start, 18) << ::testing::PrintToString(early);
  }
}

// lrzsz empties its input right after each reply (the request, every ACK
// and NAK); on a line that shows those flushes, nothing the sender writes
// may reach it before its flush. A receiver that keeps its input costs one
// short wait in the whole transfer, not one per block.
TEST_F(ScriptedLine, AReceiverThatEmptiesItsInputAfterEachReplyLosesNothing) {
  const std::string data = TestData(3 * 1024);
  WriteFile(dir_ / "f", data);
  std::string blocks;
  for (uint8_t n = 1; n <= 3; ++n) blocks += XmodemBlock(n, data.substr((n - 1) * 1024u, 1024), true);
  for (const bool flushes : {true, false}) {
    XmodemEngine engine(port_, true, false);
    engine.SetSendMask(dir_ / "f");
    bool flush_due = false;
    int lost = 0;
    int naks = 1;  // the first block is refused once
    std::string frame, sent;
    const auto reply = [&](const char* r) {
      frame.clear();
      port_.Feed(r);
      flush_due = flushes;
      port_.SetFarInputFlushed(false);  // the reply is newer than any flush
    };
    clock_.SetIdleStep([&](platform::VirtualTickSource& c) {
      if (flush_due) {
        flush_due = false;  // the receiver gets round to its flush
        port_.SetFarInputFlushed(true);
      } else {
        c.Advance(1);
      }
    });
    port_.OnWrite([&](uint8_t ch) {
      if (flush_due) {
        ++lost;
        return;
      }
      frame.push_back(static_cast<char>(ch));
      sent.push_back(static_cast<char>(ch));
      if (frame == "\x04" || (frame.size() == 1029 && blocks.find(frame) != std::string::npos)) {
        reply(naks-- > 0 ? "\x15" : "\x06");
      }
    });
    reply("C");
    const int32_t start = clock_.Ticks();
    engine.SendFiles();
    EXPECT_EQ(LastStatus, 0) << flushes;
    EXPECT_EQ(lost, 0) << flushes;
    EXPECT_EQ(sent, blocks.substr(0, 1029) + blocks + "\x04") << flushes;
    EXPECT_LE(clock_.Ticks() - start, 3) << flushes;
  }
}

// Where the line cannot show flushes, a start request gets a pause for
// lrzsz's flush, unless it came behind our own receivers' mark that they
// keep their input; a stray NUL is not that mark.
TEST_F(ScriptedLine, OnlyOurMarkedRequestIsAnsweredWithoutAPause) {
  const std::string data = TestData(100);
  WriteFile(dir_ / "f", data);
  const std::string b1 = XmodemBlock(1, data, true);
  const struct {
    std::string request;
    uint64_t pause_ms;
  } cases[] = {{std::string("\0\0C", 3), 0}, {"C", 20}, {std::string("\0C", 2), 20}, {std::string("\0\0xC", 4), 20}};
  for (const auto& c : cases) {
    XmodemEngine engine(port_, false, false);
    engine.SetSendMask(dir_ / "f");
    std::string out;
    port_.OnWrite([&](uint8_t ch) {
      out.push_back(static_cast<char>(ch));
      if (out == b1 || out == b1 + "\x04") port_.Feed("\x06");
    });
    port_.Feed(c.request);
    const uint64_t slept = clock_.slept_ms();
    engine.SendFiles();
    EXPECT_EQ(LastStatus, 0) << ::testing::PrintToString(c.request);
    EXPECT_EQ(out, b1 + "\x04");
    EXPECT_EQ(clock_.slept_ms() - slept, c.pause_ms) << ::testing::PrintToString(c.request);
  }
}

TEST_F(ScriptedLine, StreamingSenderStopsAtTwoCansAnywhere) {
  WriteFile(dir_ / "f", TestData(8 * 1024));
  XmodemEngine engine(port_, true, true);
  engine.SetSendMask(dir_ / "f");
  port_.Feed("G");
  std::size_t n = 0;
  port_.OnWrite([&](uint8_t) {
    if (++n == 1029 * 2) port_.Feed("xy\x18\x18");
  });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, ecode::kCancelRequested);
  EXPECT_LT(n, 1029u * 5);
}

// Output still queued at a cancel is a block cut short: it is dropped, and
// CANs fill the place the receiver expects the rest of it in.
TEST_F(ScriptedLine, CancelDropsAQueuedBlockAndFillsItWithCans) {
  struct Case {
    const char* what;
    std::size_t queued;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing queued", 0, kCancel},
      {"part of a block queued", 60, std::string(128 + 5, '\x18') + kCancel},
  };
  for (const Case& c : cases) {
    XmodemEngine engine(port_, false, false);
    port_.HoldOutput(true);
    const std::string block(c.queued, 'b');
    uint16_t written = 0;
    if (c.queued) port_.WriteBlockDirect(reinterpret_cast<const uint8_t*>(block.data()), uint16_t(c.queued), written);
    EXPECT_EQ(port_.OutputCount(), c.queued) << c.what;
    engine.SendCancel();
    EXPECT_EQ(LastStatus, ecode::kCancelRequested) << c.what;
    port_.HoldOutput(false);
    EXPECT_EQ(port_.TakeOutput(), c.expected) << c.what;
  }
}

TEST_F(ScriptedLine, StreamingSenderWaitsOutALateEotAck) {
  WriteFile(dir_ / "f", TestData(3000));
  XmodemEngine engine(port_, true, true);
  engine.SetSendMask(dir_ / "f");
  port_.Feed("G");
  int eots = 0;
  int32_t ack_due = -1;
  std::size_t n = 0;
  port_.OnWrite([&](uint8_t ch) {
    // Three 1K blocks, then the EOT, whose ACK comes from behind a long queue.
    if (++n > 3 * 1029 && ch == kEot && ++eots == 1) ack_due = clock_.Ticks() + 300;
  });
  clock_.SetIdleStep([&](platform::VirtualTickSource& c) {
    c.Advance(1);
    if (ack_due >= 0 && c.Ticks() >= ack_due) {
      ack_due = -1;
      port_.Feed("\x06");
    }
  });
  engine.SendFiles();
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(eots, 1);
}

// --- Receiver --------------------------------------------------------------

class ReceiverTest : public ScriptedLine {
 protected:
  ErrorCode Receive(XmodemEngine& engine) {
    engine.SetReceiveDir(dir_.path());
    engine.SetReceiveName("in");
    engine.ReceiveFiles();
    return LastStatus;
  }
};

TEST_F(ReceiverTest, FallsBackToChecksumOnlyBeforeData) {
  const std::string d1 = TestData(128, 1), d2 = TestData(128, 2);
  XmodemEngine engine(port_, false, false);
  // Three "C"s unanswered, then NAK: the sender answers in checksum form.
  Script({{'C', ""}, {'C', ""}, {'C', ""}, {'\x15', XmodemBlock(1, d1, false)}, {'\x06', ""},
          {'\x15', XmodemBlock(2, d2, false)}, {'\x06', "\x04"}, {'\x15', "\x04"}});
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(ReadFile(dir_ / "in"), d1 + d2);
  // After block 1 the silent line got a NAK, not a second ACK or a "C".
  const std::size_t ack = written_.find('\x06');
  ASSERT_NE(ack, std::string::npos);
  EXPECT_EQ(written_.substr(ack, 2), "\x06\x15");
  EXPECT_EQ(written_.find('C', ack), std::string::npos);
}

TEST_F(ReceiverTest, DuplicateAndDamagedBlocks) {
  const std::string d1 = TestData(1024, 1), d2 = TestData(1024, 2);
  std::string bad = XmodemBlock(2, d2, true);
  bad[100] ^= 0x40;
  std::string cut = XmodemBlock(2, d2, true).substr(0, 500);  // then silence
  XmodemEngine engine(port_, true, false);
  Script({{'C', XmodemBlock(1, d1, true)},
          {'\x06', XmodemBlock(1, d1, true)},  // our ACK was "lost": a repeat
          {'\x06', bad},
          {'\x15', cut},
          {'\x15', XmodemBlock(2, d2, true)},
          {'\x06', "\x04"},
          {'\x15', "\x04"}});
  const int32_t start = clock_.Ticks();
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(ReadFile(dir_ / "in"), d1 + d2);
  EXPECT_EQ(engine.TotalErrors, 2);
  // The cut block was given up after about a second, not BlockWait per byte.
  EXPECT_LT(clock_.Ticks() - start, 3 * 91);
}

// A byte lost inside a block: the sender has sent it all and waits for our
// reply, so nothing more comes. With the long wait the application sets for
// a block's start, the block is still given up after about a second,
// wherever the loss fell.
TEST_F(ReceiverTest, ALostByteCostsAboutASecond) {
  const std::string d1 = TestData(1024, 1);
  const std::string whole = XmodemBlock(1, d1, true);
  const struct {
    const char* where;
    std::size_t keep;  // bytes of the block that arrive
  } cases[] = {{"number", 2}, {"data", 600}, {"check", whole.size() - 1}};
  for (const auto& [where, keep] : cases) {
    SCOPED_TRACE(where);
    written_.clear();
    XmodemEngine engine(port_, true, false);
    engine.SetBlockWait(182);
    engine.SetStartTiming(182, 0);
    engine.SetExistingFileRule(existing_file::kOverwrite);
    Script({{'C', whole.substr(0, keep)}, {'\x15', whole}, {'\x06', "\x04"}, {'\x15', "\x04"}});
    const int32_t start = clock_.Ticks();
    EXPECT_EQ(Receive(engine), 0);
    EXPECT_EQ(ReadFile(dir_ / "in"), d1);
    EXPECT_EQ(engine.TotalErrors, 1);
    EXPECT_LE(clock_.Ticks() - start, 18 + 9);
  }
}

// A 1K block whose start character was lost reads as 1028 characters of
// noise: within the allowance for it, answered with a NAK once the line is
// quiet, and an EOT among its data bytes does not end the file.
TEST_F(ReceiverTest, ABlockWhoseStartWasLost) {
  std::string text(1024, 'x');
  std::string eots = text;
  eots[10] = eots[11] = kEot;
  for (const std::string& d3 : {text, eots}) {
    SCOPED_TRACE(d3 == text ? "text" : "EOTs in the data");
    written_.clear();
    const std::string d1 = TestData(1024, 1), d2 = TestData(1024, 2);
    XmodemEngine engine(port_, true, false);
    engine.SetBlockWait(182);
    engine.SetStartTiming(182, 0);
    engine.SetExistingFileRule(existing_file::kOverwrite);
    Script({{'C', XmodemBlock(1, d1, true)},
            {'\x06', XmodemBlock(2, d2, true)},
            {'\x06', XmodemBlock(3, d3, true).substr(1)},
            {'\x15', XmodemBlock(3, d3, true)},
            {'\x06', "\x04"},
            {'\x15', "\x04"}});
    const int32_t start = clock_.Ticks();
    EXPECT_EQ(Receive(engine), 0);
    EXPECT_EQ(ReadFile(dir_ / "in"), d1 + d2 + d3);
    EXPECT_LE(clock_.Ticks() - start, 3 * 18 + 9);
  }
}

// A sender that lost our ACK of a 1K block and then fell back to 128-byte
// blocks sends the block's first 128 bytes under its number and the rest under
// the numbers of blocks to come; writing those would corrupt the file.
TEST_F(ReceiverTest, ARepeatCutIntoShortBlocksStopsTheTransfer) {
  const std::string d1 = TestData(1024, 1);
  XmodemEngine engine(port_, true, false);
  Script({{'C', XmodemBlock(1, d1, true)},
          {'\x06', XmodemBlock(1, d1.substr(0, 128), true)},
          {'\x06', XmodemBlock(2, d1.substr(128, 128), true)}});
  EXPECT_EQ(Receive(engine), ecode::kWrongBlock);
  EXPECT_NE(written_.find("\x18\x18\x18"), std::string::npos);
}

TEST_F(ReceiverTest, CancelsAndGivesUp) {
  {
    XmodemEngine engine(port_, false, false);
    Script({{'C', "\x18"}, {'\x15', "\x18"}, {'\x15', "\x18"}});
    EXPECT_EQ(Receive(engine), ecode::kCancelRequested);
  }
  {
    // Wrong block number: the sender is out of step for good.
    XmodemEngine engine(port_, false, false);
    engine.SetExistingFileRule(existing_file::kOverwrite);
    Script({{'C', XmodemBlock(7, "x", true)}});
    EXPECT_EQ(Receive(engine), ecode::kWrongBlock);
    EXPECT_NE(written_.find(kCancel), std::string::npos);
  }
  {
    // Nobody there: the start requests run out.
    XmodemEngine engine(port_, false, false);
    engine.SetExistingFileRule(existing_file::kOverwrite);
    written_.clear();
    EXPECT_EQ(Receive(engine), ecode::kTimeout);
    const std::string request = std::string(2, '\0') + "C";  // behind the mark that we keep our input
    EXPECT_EQ(written_.substr(0, 10), request + request + request + "\x15");
  }
}

TEST_F(ReceiverTest, ExistingFileIsRefusedAndTheSenderTold) {
  WriteFile(dir_ / "in", "old");
  XmodemEngine engine(port_, false, false);
  LogCode log = LogCode::FileReceived;
  engine.InstallLogProc([&](TransferProtocol&, LogCode c) { log = c; });
  EXPECT_EQ(Receive(engine), ecode::kFileExists);
  EXPECT_EQ(log, LogCode::ReceiveSkipped);
  EXPECT_EQ(ReadFile(dir_ / "in"), "old");
  EXPECT_EQ(port_.TakeOutput().substr(0, 6), kCancel);
}

}  // namespace
}  // namespace talvern
