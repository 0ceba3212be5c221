/*
 * Runs a UART-backed port against a scripted line, so bytes, line errors and modem signals arrive
 * when a test says so. Input is put on line_, and Deliver lets the port take it into its input
 * ring; output passes through the output ring and is collected with TakeSent. Tests then compare
 * LastStatus, the ring counts and the control lines. Port behaviour is switched by writing
 * Record->Options directly, and Open is given small rings where their end or their filling up
 * matters. CTS is held low where output has to stay in the ring to be counted.
 */
#include "serial/uart_comm_port.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "uart_fixture.h"

namespace talvern {
namespace {

using platform::ScriptedLine;
namespace ls = platform::line_signal;
namespace le = platform::line_error;

constexpr uint16_t kCom1 = 0x3F8;

class UartCommPortTest : public testing::UartFixture {
 protected:
  UartCommPortTest() : line_(Place(kCom1, 4)) {}

  std::unique_ptr<UartCommPort> Open(uint16_t in_size = 512, uint16_t out_size = 512,
                                     PortOptions options = DefaultPortOptions) {
    // Port numbers count from 0, so this is COM1, where the constructor placed the line.
    // LastStatus is printed on failure because a null port carries no reason itself.
    auto port = OpenUartPort(0, 9600, parity::kNone, 8, 1, in_size, out_size, options);
    EXPECT_NE(port, nullptr) << LastStatus;
    return port;
  }

  // Delivers at once, so the bytes are in the ring on return. Separate calls let a test put an
  // erroneous byte between clean ones.
  void Receive(std::string_view bytes, uint8_t errors = 0) {
    line_.Receive(bytes, errors);
    Deliver();
  }

  // Takes the length from the caller, so the block needs no terminator and bytes left from an
  // earlier read stay out of the comparison.
  static std::string Text(const uint8_t* block, uint16_t n) { return std::string(reinterpret_cast<const char*>(block), n); }

  ScriptedLine& line_;
};

TEST_F(UartCommPortTest, FailedConstructionYieldsNoPort) {
  auto port = OpenUartPort(1, 9600, parity::kNone, 8, 1, 512, 512, DefaultPortOptions);  // nothing at COM2
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(LastStatus, 8906);
  // A refused open must not leave a record in the table, or a later CloseAllOpenPorts would find a
  // port that no object owns.
  for (PortRecord* entry : OpenPortTable) EXPECT_EQ(entry, nullptr);
  // A derived port class the same way.
  struct TerminalLike : UartCommPort {
    using UartCommPort::UartCommPort;
    int extra = 7;
  };
  // Only the input size of 9 differs from the call below that succeeds, so 8901 is about that
  // size. The second call also shows that the refusal left port 0 free.
  EXPECT_EQ((OpenUartPort<TerminalLike>(0, 9600, parity::kNone, 8, 1, 9, 512, DefaultPortOptions)), nullptr);
  EXPECT_EQ(LastStatus, 8901);
  auto ok = OpenUartPort<TerminalLike>(0, 9600, parity::kNone, 8, 1, 512, 512, DefaultPortOptions);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->PortNumber(), 0);
  EXPECT_EQ(ok->extra, 7);
}

// The object outlives its open state here: CloseAllOpenPorts closes the port behind it, and the
// destructor then has to notice that there is nothing left to close.
TEST_F(UartCommPortTest, DestructionClosesAndAnExitCloseLeavesTheObjectSafe) {
  auto port = Open();
  EXPECT_NE(OpenPortTable[0], nullptr);
  CloseAllOpenPorts();  // as the exit procedure does
  EXPECT_FALSE(port->IsOpen());
  port.reset();  // must not close twice
  EXPECT_EQ(OpenPortTable[0], nullptr);
}

TEST_F(UartCommPortTest, ReadStringWholeRequestOrPartial) {
  auto port = Open();
  Receive("abc");
  String255 s;
  // Without partial reads a request is all or nothing: 3 characters for a request of 5 give 12922
  // and stay in the ring. With them the same 3 are handed over, and 12924 says the string is
  // short.
  port->Record->Options = DefaultPortOptions & ~port_option::kPartialReads;
  port->ReadString(s, 5, CharSet{});
  EXPECT_EQ(LastStatus, 12922);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(port->InputCount(), 3);
  port->Record->Options = DefaultPortOptions;
  port->ReadString(s, 5, CharSet{});
  EXPECT_EQ(LastStatus, 12924);
  EXPECT_EQ(s.view(), "abc");
  // Neither a count nor a delimiter would ever end this read, so it is refused as a bad argument.
  port->ReadString(s, 0, CharSet{});
  EXPECT_EQ(LastStatus, 18904);
}

TEST_F(UartCommPortTest, ReadStringEndsOnADelimiter) {
  auto port = Open();
  for (bool keep : {true, false}) {
    Receive("AB\rCD");
    port->Record->Options = keep ? DefaultPortOptions : DefaultPortOptions & ~port_option::kKeepDelimiter;
    String255 s;
    port->ReadString(s, 0, CharSet::Of({13}));
    EXPECT_EQ(LastStatus, 0);
    EXPECT_EQ(s.view(), keep ? "AB\r" : "AB");
    // The delimiter leaves the ring whether or not it is kept in the string, so CD is what remains
    // both times.
    EXPECT_EQ(port->InputCount(), 2);
    port->ClearInput();
  }
}

// Folding goes by a distance of 32, so non-letters pair up too: 127 ends at a buffered 95, and 91
// at 123. The z behind the match shows that reading stops there and does not simply run dry.
TEST_F(UartCommPortTest, AnyCaseDelimitersPairCodesThirtyTwoApart) {
  auto port = Open();
  port->Record->Options = DefaultPortOptions | port_option::kAnyCaseDelimiters;
  struct Case {
    uint8_t delimiter;
    char buffered;
  } cases[] = {{'g', 'G'}, {'O', 'o'}, {'w', 'W'}, {127, 95}, {91, 123}};
  for (const Case& c : cases) {
    Receive(std::string("xy") + c.buffered + "z");
    String255 s;
    port->ReadString(s, 0, CharSet::Of({c.delimiter}));
    EXPECT_EQ(s.view(), std::string("xy") + c.buffered) << int{c.delimiter};
    port->ClearInput();
  }
  // Without the option only the exact value ends it.
  port->Record->Options = DefaultPortOptions;
  Receive("xyGz");
  String255 s;
  // No exact g is buffered, so the read takes all four characters and reports 12924 for ending
  // without its delimiter.
  port->ReadString(s, 0, CharSet::Of({'g'}));
  EXPECT_EQ(LastStatus, 12924);
  EXPECT_EQ(s.view(), "xyGz");
}

TEST_F(UartCommPortTest, ReadStringStopsAt255AndOnALineError) {
  auto port = Open();
  Receive(std::string(300, 'n'));
  String255 s;
  port->ReadString(s, 0, CharSet::Of({'\r'}));
  // A String255 holds no more than 255 characters: of the 300 sent, 45 are still waiting, which is
  // why the input is cleared before the next part.
  EXPECT_EQ(LastStatus, 12925);
  EXPECT_EQ(s.size(), 255u);
  port->ClearInput();
  Receive("ok");
  port->ReadString(s, 2, CharSet{});
  EXPECT_EQ(s.view(), "ok");
  Receive("!", le::kParity);
  Receive("more");
  // The bad character is taken out of the ring but not stored, and the "ok" of the previous read
  // is wiped, so a caller never sees old text beside 12902. The four clean characters behind it
  // can still be read.
  port->ReadString(s, 10, CharSet{});
  EXPECT_EQ(LastStatus, 12902);
  EXPECT_TRUE(s.empty());  // the character taken with the error is not stored
  EXPECT_EQ(port->InputCount(), 4);
}

// An empty read sets the count to 0, while a refused call leaves it alone, as the 77 shows. A
// short block is 12920, where ReadString reports 12924.
TEST_F(UartCommPortTest, ReadBlockCountsShortAndEmpty) {
  auto port = Open();
  uint8_t block[32];
  uint16_t received = 99;
  port->ReadBlock(block, 10, received, CharSet{});
  EXPECT_EQ(LastStatus, 12922);
  EXPECT_EQ(received, 0);
  Receive("abcd");
  port->ReadBlock(block, 10, received, CharSet{});
  EXPECT_EQ(LastStatus, 12920);
  EXPECT_EQ(Text(block, received), "abcd");
  Receive("line\nrest");
  port->Record->Options = DefaultPortOptions & ~port_option::kKeepDelimiter;
  port->ReadBlock(block, 32, received, CharSet::Of({'\n'}));
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(Text(block, received), "line");
  received = 77;
  port->ReadBlock(block, 0, received, CharSet{});
  EXPECT_EQ(LastStatus, 18904);
  EXPECT_EQ(received, 77);
}

TEST_F(UartCommPortTest, ReadBlockTakesWhatTheCharacterPathTakes) {
  // The port's block read beside the one character at a time of the base
  // class, from the same input: what each returns, reports and leaves.
  struct Chunk {
    std::string bytes;
    uint8_t errors;
  };
  struct Case {
    const char* what;
    std::vector<Chunk> input;
    uint16_t count;
    std::vector<uint8_t> ends;
    bool keep;
    // The last case is the one with a ring smaller than its input: 40 bytes for a ring of 16, so
    // both paths meet an overrun.
    uint16_t in_size;
  } cases[] = {
      {"whole count", {{"abcdef", 0}}, 4, {}, true, 64},
      {"short", {{"abcdef", 0}}, 10, {}, true, 64},
      {"delimiter kept", {{"ab*cd", 0}}, 10, {'*'}, true, 64},
      {"delimiter left out", {{"ab*cd", 0}}, 10, {'*'}, false, 64},
      {"up to a delimiter, no count", {{"line\nrest", 0}}, 0, {'\n'}, true, 64},
      {"no count, no delimiter", {{"line", 0}}, 0, {'\n'}, true, 64},
      {"a parity error first", {{"!", le::kParity}, {"more", 0}}, 10, {}, true, 64},
      {"a framing error behind clean bytes", {{"ab", 0}, {"!", le::kFraming}, {"cd", 0}}, 10, {}, true, 64},
      {"bytes lost to a full ring", {{std::string(40, 'o'), 0}}, 8, {}, true, 16},
  };
  for (const Case& c : cases) {
    struct Outcome {
      std::string taken;
      ErrorCode status;
      uint16_t left;
    } outcome[2];
    for (int path = 0; path < 2; ++path) {
      // A fresh port for each path gives both the same starting state. It is destroyed at the end
      // of the pass, which frees port 0 for the next Open.
      auto port = Open(c.in_size, 64);
      port->Record->Options = static_cast<PortOptions>(c.keep ? DefaultPortOptions
                                                              : DefaultPortOptions & ~port_option::kKeepDelimiter);
      for (const Chunk& chunk : c.input) Receive(chunk.bytes, chunk.errors);
      CharSet ends;
      for (uint8_t e : c.ends) ends.Add(e);
      uint8_t block[64];
      uint16_t received = 0;
      if (path == 0) {
        port->ReadBlock(block, c.count, received, ends);
      } else {
        // The qualified name bypasses virtual dispatch, so the base class version runs on the very
        // same kind of port.
        port->CommPort::ReadBlock(block, c.count, received, ends);
      }
      // Braces evaluate from left to right, so LastStatus is copied before InputCount is called.
      outcome[path] = {Text(block, received), LastStatus, port->InputCount()};
    }
    EXPECT_EQ(outcome[0].taken, outcome[1].taken) << c.what;
    EXPECT_EQ(outcome[0].status, outcome[1].status) << c.what;
    // Equal bytes and status are not enough: a path that took one byte too many would only show in
    // what is left.
    EXPECT_EQ(outcome[0].left, outcome[1].left) << c.what;
  }
}

TEST_F(UartCommPortTest, ReadBlockDirectCases) {
  auto port = Open(1024, 512);
  std::vector<uint8_t> block(1024);
  uint16_t received = 0;

  Receive(std::string(400, 'r'));
  port->ReadBlockDirect(block.data(), 300, received, CharSet{});
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(received, 300);
  EXPECT_EQ(port->InputCount(), 100);
  port->ClearInput();

  port->Record->Options = DefaultPortOptions & ~port_option::kPartialReads;
  Receive(std::string(299, 'r'));
  // A sentinel: one byte short of 300, the direct read refuses the whole request and leaves the
  // count at 5, where ReadBlock on an empty ring sets it to 0.
  received = 5;
  port->ReadBlockDirect(block.data(), 300, received, CharSet{});
  EXPECT_EQ(LastStatus, 12922);
  EXPECT_EQ(received, 5);
  EXPECT_EQ(port->InputCount(), 299);
  port->ClearInput();

  // A delimiter set with none of its members taken: the whole count.
  port->Record->Options = DefaultPortOptions & ~port_option::kKeepDelimiter;
  Receive("abcdef");
  port->ReadBlockDirect(block.data(), 4, received, CharSet::Of({10}));
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(Text(block.data(), received), "abcd");
  // Short, and no delimiter ended it.
  port->ReadBlockDirect(block.data(), 4, received, CharSet::Of({10}));
  EXPECT_EQ(LastStatus, 12920);
  EXPECT_EQ(Text(block.data(), received), "ef");
  // Short because a delimiter ended it: no error.
  Receive("xy\nz");
  port->ReadBlockDirect(block.data(), 10, received, CharSet::Of({10}));
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(Text(block.data(), received), "xy");
  EXPECT_EQ(port->InputCount(), 1);
  // Count 0 with a set always ends empty.
  port->ReadBlockDirect(block.data(), 0, received, CharSet::Of({'z'}));
  EXPECT_EQ(LastStatus, 12922);
  EXPECT_EQ(received, 0);
  port->ReadBlockDirect(block.data(), 0, received, CharSet{});
  EXPECT_EQ(LastStatus, 18904);
}

TEST_F(UartCommPortTest, DirectReadsAroundTheRingsEnd) {
  auto port = Open(16, 16);
  uint8_t block[16];
  uint16_t received;
  // Each case moves the tail to `start`, then reads `count` bytes written
  // across the end of the 16-byte ring.
  struct Case {
    // With the tail at offset 10, 6 bytes end exactly at the ring's end, while 12 need two pieces:
    // 6 up to the end and 6 from the start. A count of 16 fills the ring completely, so full must
    // not be mistaken for empty.
    uint16_t start, count;
  } cases[] = {{10, 6}, {10, 12}, {15, 16}, {16, 16}, {6, 10}, {3, 1}};
  for (const Case& c : cases) {
    port->ClearInput();
    Receive(std::string(c.start, '.'));
    port->ReadBlockDirect(block, c.start, received, CharSet{});
    std::string data;
    for (uint16_t i = 0; i < c.count; ++i) data.push_back(static_cast<char>('A' + i));
    Receive(data);
    port->ReadBlockDirect(block, c.count, received, CharSet{});
    EXPECT_EQ(Text(block, received), data) << c.start << "+" << c.count;
    EXPECT_EQ(port->InputCount(), 0);
    // InEnd lies one past the last place, so a read that ends there has to wrap the tail to
    // InStart at once and not leave it on InEnd.
    EXPECT_GE(port->Record->InTail.load(), port->Record->InStart);
    EXPECT_LT(port->Record->InTail.load(), port->Record->InEnd);
  }
}

TEST_F(UartCommPortTest, DirectWritesAroundTheRingsEnd) {
  auto port = Open(64, 16);
  port->EnableHardwareFlow(20, 10, hw_flow::kTxFlowByCts);
  uint16_t written;
  // Sending these 12 first moves the ring's position on, so the 10 that follow cross its end: 4
  // places up to 16, then 6 from the start.
  const uint8_t first[12] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b'};
  port->WriteBlockDirect(first, 12, written);
  Deliver();
  EXPECT_EQ(line_.TakeSent(), "0123456789ab");
  line_.SetSignals(ls::kDsr | ls::kDcd);  // CTS low: the next block stays in the ring
  Deliver();
  const uint8_t second[10] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
  port->WriteBlockDirect(second, 10, written);
  Deliver();
  EXPECT_EQ(written, 10);
  EXPECT_EQ(port->OutputCount(), 10);
  EXPECT_EQ(line_.TakeSent(), "");
  // 6 free: all or nothing without PartialWrites, the room with it.
  port->Record->Options = DefaultPortOptions & ~port_option::kPartialWrites;
  port->WriteBlockDirect(first, 7, written);
  EXPECT_EQ(LastStatus, 12921);
  EXPECT_EQ(written, 0);
  port->Record->Options = DefaultPortOptions;
  // With partial writes the direct call takes 6 of the 7 and still reports 0, and it does so again
  // when nothing fits. Only the written count tells a caller how much went in.
  port->WriteBlockDirect(first, 7, written);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(written, 6);
  port->WriteBlockDirect(first, 7, written);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(written, 0);
  line_.SetSignals(ls::kCts | ls::kDsr | ls::kDcd);
  Deliver();
  EXPECT_EQ(line_.TakeSent(), "ABCDEFGHIJ012345");
  EXPECT_EQ(port->OutputCount(), 0);
}

TEST_F(UartCommPortTest, WriteStringAndWriteBlockRespectRoom) {
  auto port = Open(64, 10);
  // CTS is low before flow control goes on, so nothing drains and the counts below depend on the
  // ring size alone.
  line_.SetSignals(ls::kDsr);
  port->EnableHardwareFlow(20, 10, hw_flow::kTxFlowByCts);
  port->Record->Options = DefaultPortOptions & ~port_option::kPartialWrites;
  port->WriteString("elevenchars");
  EXPECT_EQ(LastStatus, 12921);
  EXPECT_EQ(port->OutputCount(), 0);
  port->Record->Options = DefaultPortOptions;
  // Eleven characters for 10 places: the partial write fills the ring but still reports 12921,
  // unlike WriteBlockDirect.
  port->WriteString("elevenchars");
  EXPECT_EQ(LastStatus, 12921);
  EXPECT_EQ(port->OutputCount(), 10);
  port->ClearOutput();
  uint16_t written = 9;
  const uint8_t bytes[12] = {};
  port->WriteBlock(bytes, 12, written);
  EXPECT_EQ(LastStatus, 12921);
  EXPECT_EQ(written, 10);
  port->WriteBlock(bytes, 0, written);
  EXPECT_EQ(LastStatus, 18904);
  port->ClearOutput();
  line_.SetSignals(ls::kCts | ls::kDsr);
  Deliver();
  EXPECT_EQ(line_.TakeSent(), "");  // cleared output never leaves
}

TEST_F(UartCommPortTest, ReadCharWaitZeroTimesOutAtTheNextTick) {
  auto port = Open();
  uint8_t c = 'x';
  port->ReadCharWait(c, 0);
  EXPECT_EQ(LastStatus, 12923);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(clock_.Ticks(), 101);
  // A byte arriving during the wait is taken.
  clock_.SetIdleStep([this](platform::VirtualTickSource& clock) {
    clock.Advance(1);
    if (clock.Ticks() == 104) line_.Receive("Q");
  });
  port->ReadCharWait(c, 18);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(c, 'Q');
}

TEST_F(UartCommPortTest, WaitOutputSentTimesOutWhileHeld) {
  auto port = Open();
  line_.SetSignals(ls::kDsr);
  port->EnableHardwareFlow(20, 10, hw_flow::kTxFlowByCts);
  port->WriteString("wait");
  port->WaitOutputSent(3);
  EXPECT_EQ(LastStatus, 12923);
  EXPECT_EQ(port->HardwareFlowStatus(), flow_status::kTxHeld);
  line_.SetSignals(ls::kCts | ls::kDsr);
  // The timeout above must not throw the held bytes away: once CTS is back, this wait sends the
  // same four.
  port->WaitOutputSent(3);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(line_.TakeSent(), "wait");
}

TEST_F(UartCommPortTest, EnableHardwareFlowChecksItsArguments) {
  auto port = Open(100, 100);
  // Limits for this ring of 100: full may not exceed the ring, resume may not exceed full, and 9
  // is too low where 10 passes. The accepted pair must stay last, because the status after the
  // loop is the one it leaves.
  struct Case {
    uint16_t full, resume;
    uint8_t options;
    ErrorCode expected;
  } cases[] = {{9, 9, hw_flow::kRxFlowByRts, 18901},  {80, 81, hw_flow::kRxFlowByRts, 18901},
               {101, 20, hw_flow::kRxFlowByRts, 18901}, {80, 9, hw_flow::kRxFlowByRts, 18901},
               {80, 20, 0, 18904},                      {100, 10, hw_flow::kRxFlowByRts, 0}};
  for (const Case& c : cases) {
    port->EnableHardwareFlow(c.full, c.resume, c.options);
    EXPECT_EQ(LastStatus, c.expected) << c.full << "/" << c.resume;
  }
  EXPECT_EQ(port->HardwareFlowStatus(), flow_status::kFlowing);
  port->DisableHardwareFlow();
  EXPECT_EQ(port->HardwareFlowStatus(), flow_status::kOff);
}

TEST_F(UartCommPortTest, DrainingByDirectReadOrClearLetsTheRemoteResume) {
  auto port = Open(100, 100);
  port->EnableHardwareFlow(80, 20, hw_flow::kRxFlowByRts);
  for (bool by_clear : {false, true}) {
    Receive(std::string(90, 'f'));
    EXPECT_EQ(port->HardwareFlowStatus(), flow_status::kRemoteStopped);
    EXPECT_FALSE(line_.rts());
    if (by_clear) {
      port->ClearInput();
    } else {
      uint8_t block[100];
      uint16_t received;
      // 90 characters are over the limit of 80 and stop the remote. Taking 69 leaves 21, still
      // above the resume mark of 20; two more leave 19, and RTS comes back. The gap between the
      // marks keeps RTS from toggling on single characters.
      port->ReadBlockDirect(block, static_cast<uint16_t>(port->InputCount() - 21), received, CharSet{});
      EXPECT_FALSE(line_.rts());  // 21 left
      port->ReadBlockDirect(block, 2, received, CharSet{});
    }
    EXPECT_TRUE(line_.rts()) << by_clear;
    EXPECT_EQ(port->HardwareFlowStatus(), flow_status::kFlowing);
    // The direct read leaves 19 characters, which would otherwise add to the next round's 90.
    port->ClearInput();
  }
}

TEST_F(UartCommPortTest, DisablingFlowControlLiftsItsHolds) {
  auto port = Open(100, 100);
  line_.SetSignals(ls::kDsr);
  port->EnableHardwareFlow(80, 20, hw_flow::kRxFlowByRts | hw_flow::kTxFlowByCts);
  port->WriteString("stuck");
  Receive(std::string(85, 's'));
  EXPECT_EQ(port->HardwareFlowStatus(), flow_status::kBoth);
  // CTS is still low and the input still holds 85 characters, so neither hold would end by itself.
  // Switching flow control off has to release both, or the output would stay stuck and the remote
  // stopped with nothing left to resume them.
  port->DisableHardwareFlow();
  Deliver();
  EXPECT_EQ(port->HardwareFlowStatus(), flow_status::kOff);
  EXPECT_TRUE(line_.rts());
  EXPECT_EQ(line_.TakeSent(), "stuck");
  EXPECT_FALSE(port->Record->TxHeld);
  EXPECT_FALSE(port->Record->RxStopped);
}

TEST_F(UartCommPortTest, LineChangesKeepDtrAndRts) {
  // A modem hangs up when DTR drops, a board may reset.
  auto port = Open();
  ASSERT_TRUE(line_.dtr());
  ASSERT_TRUE(line_.rts());
  // The counter catches a line that is dropped and raised again while the settings are rewritten,
  // which the final levels alone would not show.
  const int changes = line_.control_changes();
  port->ChangeBaud(115200);
  port->ChangeParity(parity::kEven);
  port->ChangeDataBits(7);
  port->ChangeStopBits(2);
  Deliver();
  EXPECT_EQ(line_.settings().baud, 115200);
  EXPECT_EQ(line_.settings().data_bits, 7);
  EXPECT_EQ(line_.control_changes(), changes);
  bool dtr = false, rts = false;
  port->QueryControlLines(dtr, rts);
  EXPECT_TRUE(dtr);
  EXPECT_TRUE(rts);
}

TEST_F(UartCommPortTest, StatusImagesAreReadAndCleared) {
  auto port = Open();
  line_.SetSignals(ls::kDsr | ls::kDcd);  // CTS drops
  Deliver();
  EXPECT_TRUE(port->CarrierPresent());
  EXPECT_EQ(port->ModemStatusBits(0xFF) & modem_status::kDeltaCts, modem_status::kDeltaCts);
  // The mask says which bits stay after the read: 0xFF above kept the delta, 0xF0 returns it a
  // last time and clears the low half. The levels in the high half remain.
  EXPECT_EQ(port->ModemStatusBits(0xF0) & modem_status::kDeltaCts, modem_status::kDeltaCts);
  EXPECT_EQ(port->ModemStatusBits(0xFF) & 0x0F, 0);
  EXPECT_EQ(port->ModemStatusBits(0xFF) & 0xF0, modem_status::kDsr | modem_status::kDcd);

  Receive("p", le::kParity);
  EXPECT_EQ(port->LineStatusBits() & line_status::kParityError, line_status::kParityError);
  // Reading the line status clears the error, so it is reported once.
  EXPECT_EQ(port->LineStatusBits() & line_status::kParityError, 0);

  port->SetControlLines(true, false);
  // OUT2 has to survive changes to DTR and RTS: on a PC serial port it gates the UART's interrupt,
  // and without it no input would be signalled.
  EXPECT_EQ(port->ModemControlBits() & 0x0B, modem_control::kOut2 | modem_control::kDtr);
  bool dtr, rts;
  port->QueryControlLines(dtr, rts);
  EXPECT_TRUE(dtr);
  EXPECT_FALSE(rts);
  port->ChangeRts(true);
  EXPECT_TRUE(line_.rts());
  EXPECT_TRUE(line_.dtr());
  port->ConfigureLine(19200, parity::kOdd, 7, 1);
  // 0x0A is 0x02 for 7 data bits plus 0x08 for parity on. The even-parity bit 0x10 and the
  // second-stop-bit flag 0x04 stay clear, which makes it odd parity with one stop bit.
  EXPECT_EQ(port->LineControlBits(), 0x0A);
}

}  // namespace
}  // namespace talvern
