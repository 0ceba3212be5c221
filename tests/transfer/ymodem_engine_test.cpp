// YMODEM against scripted peers on a virtual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "testing/virtual_tick_source.h"
#include "testing/memory_port.h"
#include "transfer/ymodem_engine.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;
using testing::XmodemBlock;

using Step = testing::ScriptStep;

class YmodemScript : public testing::ScriptedPeerTest {
 protected:
  static std::string Header(const std::string& fields, std::size_t len = 128) {
    std::string data = fields;
    data.resize(len, '\0');
    return XmodemBlock(0, data, true).replace(3, len, data);
  }
  // A header as lrzsz's sb writes it: NUL-separated name, then fields.
  static std::string SbHeader(const std::string& name, const std::string& rest) {
    return Header(name + std::string(1, '\0') + rest);
  }
  // sb's end of batch: an empty name, stray bytes near the end.
  static std::string SbEnd() {
    std::string data(128, '\0');
    data[126] = '\xE0';
    data[127] = '\xDB';
    return XmodemBlock(0, data, true);
  }

  ErrorCode Receive(YmodemEngine& engine) {
    engine.SetReceiveDir(dir_.path());
    engine.ReceiveFiles();
    return LastStatus;
  }

};

TEST_F(YmodemScript, LrzszStyleBatchIsReceived) {
  const std::string data = TestData(1000);
  std::string d1 = data;
  YmodemEngine engine(port_, true, false);
  // 11-digit date: 2021-01-01 00:00:00; mode and counts follow.
  Script({{'C', SbHeader("Report.TXT", "1000 13773463000 100644 0 1 1000")},
          {'\x06', ""},
          {'C', XmodemBlock(1, d1, true)},
          {'\x06', "\x04"},
          {'\x06', ""},
          {'C', SbEnd()}});
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(ReadFile(dir_ / "Report.TXT"), data);  // cut to the size, case kept
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "Report.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1609459200);
}

// sb empties its queues as it exits, which on a pty throws its end-of-batch
// header away. After a complete file a header wait that hears nothing ends
// the batch as complete, with a note, within that one wait; a line that
// answers with noise, or silence before any file, keeps the retries.
TEST_F(YmodemScript, ASilentLineAfterACompleteFileEndsTheBatch) {
  const std::string data = TestData(1500);
  const std::string blocks = XmodemBlock(1, data.substr(0, 1024), true) + XmodemBlock(2, data.substr(1024), true);
  const struct {
    bool stream;
    bool file_first;
    std::string answer;  // to the request for the header after the file
    ErrorCode status;
    ErrorCode shown_last;  // in the window as it closes
  } cases[] = {
      {true, true, "", 0, ecode::kNoBatchEnd},
      {false, true, "", 0, ecode::kNoBatchEnd},
      {true, true, "noise", ecode::kTimeout, ecode::kTimeout},
      {true, false, "", ecode::kTimeout, ecode::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stream << c.file_first << c.answer);
    TempDir dir;
    YmodemEngine engine(port_, true, c.stream);
    const char ask = c.stream ? 'G' : 'C';
    if (c.file_first && c.stream) {
      Script({{ask, SbHeader("f", "1500")}, {ask, blocks + "\x04"}, {'\x06', ""}});
    } else if (c.file_first) {
      Script({{ask, SbHeader("f", "1500")}, {'\x06', ""}, {ask, XmodemBlock(1, data.substr(0, 1024), true)},
              {'\x06', XmodemBlock(2, data.substr(1024), true)}, {'\x06', "\x04"}, {'\x06', ""}});
    } else {
      Script({});
    }
    // Once the script is done, the line answers each request with `answer`.
    int32_t script_done = clock_.Ticks();
    port_.OnWrite([&](uint8_t ch) {
      if (steps_.empty()) {
        if (ch == ask && !c.answer.empty()) port_.Feed(c.answer);
        return;
      }
      if (static_cast<char>(ch) != steps_.front().trigger) return;
      const std::string answer = steps_.front().answer;
      steps_.pop_front();
      if (!answer.empty()) port_.Feed(answer);
      script_done = clock_.Ticks();
    });
    ErrorCode shown = 0;
    int other_titles = 0;  // the window is titled as the protocol it runs
    engine.InstallProgressProc([&](TransferProtocol& p, bool, bool ending) {
      if (ending) shown = BaseCode(LastStatus);
      other_titles += p.ProtocolType != (c.stream ? Protocol::YmodemG : Protocol::Ymodem);
    });
    engine.SetReceiveDir(dir.path());
    engine.ReceiveFiles();
    EXPECT_EQ(BaseCode(LastStatus), c.status);
    EXPECT_EQ(other_titles, 0);
    if (c.status == 0) {
      EXPECT_LE(clock_.Ticks() - script_done, engine.StartWait + 18);
    }
    EXPECT_EQ(shown, c.shown_last);
    if (c.file_first) {
      EXPECT_EQ(ReadFile(dir / "f"), data);
    }
  }
}

// Block 4 whose STX was lost begins with 0x04, an EOT to a receiver that
// acknowledges the first one: the line is heard out before the file ends.
TEST_F(YmodemScript, BlockFourWhoseStartWasLostIsNotTheEnd) {
  const std::string data = TestData(4096);
  auto block = [&](int n) { return XmodemBlock(n, data.substr((n - 1) * 1024, 1024), true); };
  YmodemEngine engine(port_, true, false);
  Script({{'C', SbHeader("f", "4096")},
          {'\x06', ""},
          {'C', block(1)},
          {'\x06', block(2)},
          {'\x06', block(3)},
          {'\x06', block(4).substr(1)},
          {'\x15', block(4)},
          {'\x06', "\x04"},
          {'\x06', ""},
          {'C', SbEnd()}});
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(ReadFile(dir_ / "f"), data);
}

TEST_F(YmodemScript, HeaderNumbersThatCannotBeTrusted) {
  struct Case {
    std::string fields;
    std::size_t stored_size;
    ErrorCode status;
  } cases[] = {
      // A bogus size never makes the file longer than what arrived; one
      // larger than the data fails the file.
      {"99999999999 0", 1024, ecode::kBadFileSize},
      {"123456789012345678901234567890", 1024, 0},
      {"12x", 1024, 0},
      // A 1975 date or digits past 63 bits leave the time alone.
      {"5 1131651400", 5, 0},
      {"5 77777777777777777777777", 5, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    YmodemEngine engine(port_, true, false);
    engine.SetReceiveDir(dir.path());
    Script({{'C', SbHeader("f", c.fields)},
            {'\x06', ""},
            {'C', XmodemBlock(1, std::string(1024, 'x'), true)},
            {'\x06', "\x04"},
            {'\x06', ""},
            {'C', SbEnd()}});
    const time_t before = time(nullptr);
    engine.ReceiveFiles();
    EXPECT_EQ(LastStatus, c.status) << c.fields;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.stored_size) << c.fields;
    EXPECT_GE(st.st_mtime, before - 5) << c.fields;
  }
}

TEST_F(YmodemScript, FileShorterThanAnnouncedFails) {
  YmodemEngine engine(port_, true, false);
  Script({{'C', SbHeader("short", "5000")},
          {'\x06', ""},
          {'C', XmodemBlock(1, std::string(1024, 'x'), true)},
          {'\x06', "\x04"}});
  EXPECT_EQ(Receive(engine), ecode::kBadFileSize);
}

// A name that fills its block (a 300-character name in 1K, a long path cut
// by the sender to 128 bytes) has no NUL: the file is refused, nothing kept.
TEST_F(YmodemScript, NameWithoutItsEndInTheBlockIsRefused) {
  for (std::size_t len : {std::size_t{128}, std::size_t{1024}}) {
    TempDir dir;
    written_.clear();
    YmodemEngine engine(port_, true, false);
    engine.SetReceiveDir(dir.path());
    const std::string name(len, 'n');
    Script({{'C', Header(name, len)}});
    engine.ReceiveFiles();
    EXPECT_EQ(BaseCode(LastStatus), ecode::kNameNotEnded) << len;
    EXPECT_NE(written_.find("\x18\x18\x18"), std::string::npos) << len;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << len;
  }
}

TEST_F(YmodemScript, ReceivedNamesStayInside) {
  const std::string hundred(100, 'h');
  struct Case {
    std::string sent;
    std::string stored;  // empty: refused
  } cases[] = {{"../../x", "x"}, {"/etc/x", "x"},  {"a/b/c", "c"},           {"c:\\d\\x", "x"},
               {"..", ""},       {"esc\x1bname", ""}, {hundred, hundred}};
  for (const Case& c : cases) {
    TempDir dir;
    written_.clear();
    YmodemEngine engine(port_, true, false);
    engine.SetReceiveDir(dir.path());
    Script({{'C', SbHeader(c.sent, "3")},
            {'\x06', ""},
            {'C', XmodemBlock(1, "abc", true)},
            {'\x06', "\x04"},
            {'\x06', ""},
            {'C', SbEnd()}});
    engine.ReceiveFiles();
    if (c.stored.empty()) {
      EXPECT_EQ(LastStatus, ecode::kFileRejected) << c.sent;
      EXPECT_NE(written_.find("\x18\x18\x18"), std::string::npos) << c.sent;
    } else {
      EXPECT_EQ(LastStatus, 0) << c.sent;
      EXPECT_EQ(ReadFile(dir / c.stored), "abc") << c.sent;
    }
    EXPECT_EQ(testing::EntriesUnder(dir.path()), c.stored.empty() ? 0u : 1u) << c.sent;
  }
  // The empty name is the end of the batch.
  YmodemEngine engine(port_, true, false);
  Script({{'C', SbEnd()}});
  EXPECT_EQ(Receive(engine), 0);
}

TEST_F(YmodemScript, UbootStyleReceiverGetsTheWholeBatch) {
  WriteFile(dir_ / "one", TestData(1500));
  WriteFile(dir_ / "two", "");
  ::chmod((dir_ / "one").c_str(), 0640);
  YmodemEngine engine(port_, true, false);
  engine.SetSendMask(dir_ / "*");
  // loady: "C"; after the header's ACK no "C" until its own time-out; after
  // the EOT ACK ACK "C" back to back.
  std::string out, headers;
  int blocks = 0;
  bool want_c = false;
  int32_t c_due = -1;
  clock_.SetIdleStep([&](platform::VirtualTickSource& c) {
    c.Advance(1);
    if (want_c && c.Ticks() >= c_due) {
      want_c = false;
      port_.Feed("C");
    }
  });
  port_.OnWrite([&](uint8_t ch) {
    out.push_back(static_cast<char>(ch));
    const std::size_t len = out[0] == '\x02' ? 1029 : out[0] == '\x01' ? 133 : 1;
    if (out.size() < len) return;
    if (out == "\x04") {
      port_.Feed("\x06\x06" "C");
    } else if (out[1] == 0) {
      headers += out.substr(3, len - 5) + "|";
      port_.Feed("\x06");
      want_c = true;
      c_due = clock_.Ticks() + 36;
    } else {
      ++blocks;
      port_.Feed("\x06");
    }
    out.clear();
  });
  port_.Feed("C");
  engine.SendFiles();
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(blocks, 2);
  // Names, sizes, 12-digit date, octal mode; then the empty header.
  struct stat st {};
  ::stat((dir_ / "one").c_str(), &st);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode);
  const std::string date = OctalText(static_cast<uint64_t>(st.st_mtime - st.st_mtime % 2));
  ASSERT_GE(headers.size(), 128u * 3);
  EXPECT_EQ(headers.substr(0, 4), std::string("one") + '\0');
  EXPECT_EQ(headers.substr(4, 5 + 12 + 1 + std::strlen(mode)), "1500 " + date + " " + mode);
  EXPECT_EQ(headers.substr(129, 6), std::string("two") + '\0' + "0 ");
  EXPECT_EQ(headers.substr(258, 128), std::string(128, '\0'));
}

// rb acknowledges the empty header at once and exits, and its exit may
// flush that ACK off its pty: silence after the header ends the upload as
// complete within a short wait, without a second copy; a NAK gets one.
TEST_F(YmodemScript, UnansweredEndOfBatchStillCompletesTheUpload) {
  WriteFile(dir_ / "one", "abc");
  const struct {
    std::string answer;  // to each empty header
    int headers;         // sent, the file's own included
  } cases[] = {{"", 2}, {"\x15", 3}};
  for (const auto& c : cases) {
    YmodemEngine engine(port_, true, false);
    engine.SetSendMask(dir_ / "one");
    std::string out;
    int headers = 0;
    int32_t end_sent = 0;
    port_.OnWrite([&](uint8_t ch) {
      out.push_back(static_cast<char>(ch));
      const std::size_t len = out[0] == '\x02' ? 1029 : out[0] == '\x01' ? 133 : 1;
      if (out.size() < len) return;
      if (out == "\x04") {
        port_.Feed("\x06" "C");
      } else if (len > 1 && out[1] == 0) {
        // The first header is taken; the empty one's ACK never arrives.
        if (headers++ == 0) {
          port_.Feed("\x06" "C");
        } else {
          end_sent = clock_.Ticks();
          port_.Feed(c.answer);
        }
      } else if (len > 1) {
        port_.Feed("\x06");
      }
      out.clear();
    });
    port_.Feed("C");
    engine.SendFiles();
    EXPECT_EQ(LastStatus, 0) << c.headers;
    EXPECT_EQ(headers, c.headers);
    EXPECT_LE(clock_.Ticks() - end_sent, 2 * 18 + 9) << c.headers;
  }
}

// The line goes dead where the next header should come. After a whole
// file that is the end of the batch only when the far end said it
// succeeded as it ended (a streaming sb's empty header can be flushed off
// its pty); otherwise it is a dropped line.
bool carrier_gone = false;
bool CarrierGone() { return carrier_gone; }

TEST_F(YmodemScript, LineGoneBeforeTheNextHeader) {
  const std::string data = TestData(100);
  for (bool succeeded : {true, false}) {
    TempDir dir;
    carrier_gone = false;
    port_.SetModemStatus(modem_status::kDcd);
    port_.SetFarEndSucceeded(succeeded);
    port_.InstallAbortFunction(CarrierGone);
    YmodemEngine engine(port_, true, false);
    engine.SetReceiveDir(dir.path());
    Script({{'C', SbHeader("f", "100")},
            {'\x06', ""},
            {'C', XmodemBlock(1, data, true)},
            {'\x06', "\x04"},
            {'\x06', ""}});
    port_.OnWrite([&](uint8_t c) {
      if (!steps_.empty() && static_cast<char>(c) == steps_.front().trigger) {
        const std::string answer = steps_.front().answer;
        steps_.pop_front();
        if (!answer.empty()) port_.Feed(answer);
      } else if (steps_.empty() && c == 'C') {
        port_.SetModemStatus(0);
        carrier_gone = true;
      }
    });
    engine.ReceiveFiles();
    port_.InstallAbortFunction(nullptr);
    EXPECT_EQ(BaseCode(LastStatus), succeeded ? 0 : ecode::kLineDropped) << succeeded;
    EXPECT_EQ(ReadFile(dir / "f"), data) << succeeded;
  }
  port_.SetFarEndSucceeded(false);
}

// sb streaming on a line that is no terminal never reads our cancel and
// goes on to its file's end; with a big file on a slow line that end is
// hours away, and the terminal must come back long before.
bool user_aborts = false;
bool UserAborts() { return user_aborts; }

TEST_F(YmodemScript, ACancelledStreamIsDroppedForAMinuteAtMost) {
  YmodemEngine engine(port_, true, true);
  user_aborts = false;
  port_.InstallAbortFunction(UserAborts);
  const std::string data(1024, 'x');  // no CANs: nothing in it reads as the peer's own cancel
  int next = 1;
  Script({{'G', SbHeader("big", "1000000000")}});
  int32_t aborted_at = -1;
  clock_.SetIdleStep([&](platform::VirtualTickSource& c) {
    c.Advance(1);
    // A block a tick, as fast as the line takes it; quiet after twenty
    // minutes, so a drop without its own end still ends.
    if (c.Ticks() < 20 * 60 * 18 && written_.find('G') != std::string::npos)
      port_.Feed(XmodemBlock(static_cast<uint8_t>(next++), data, true));
    if (c.Ticks() == 100) {
      user_aborts = true;
      aborted_at = c.Ticks();
    }
  });
  EXPECT_EQ(Receive(engine), ecode::kCancelRequested);
  ASSERT_GE(aborted_at, 0);
  EXPECT_LE(clock_.Ticks() - aborted_at, 70 * 18);
}

}  // namespace
}  // namespace talvern
