// ZMODEM frames, and both directions against scripted peers on a virtual
// clock.
#include "transfer/zmodem/zmodem_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <random>
#include <memory>
#include <thread>
#include <vector>

#include "../transfer_test_support.h"
#include "testing/zmodem_wire.h"

namespace talvern {
namespace {

using namespace zmodem;
using testing::BinaryHeader;
using testing::FlagsHexHeader;
using testing::HexHeader;
using testing::ReadFile;
using testing::Subpacket;
using testing::TempDir;
using testing::TestData;
using testing::WireEvent;
using testing::WriteFile;

// Checks the bytes of ZMODEM hex headers and the escape rules, then runs a ZmodemEngine as sender
// or receiver against peers written as callbacks. What the engine writes to port_ goes byte by
// byte through decoder_, which turns it into WireEvents; Seen logs each event and passes it to
// peer_, which answers by feeding bytes into the same port. The peer must therefore be set before
// SendFiles or ReceiveFiles starts. Tests then judge the run by LastStatus, the logged events and
// the files in a temporary directory, with time taken from a virtual tick source.
std::string Bytes(const uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// --- Frames ------------------------------------------------------------------

TEST(ZmodemFrames, HexHeadersAsOnTheWire) {
  // The flags of highest use sit in the last byte, so 0x27 comes out as the last two of the digits
  // 00000027, behind 01 for ZRINIT.
  uint8_t data[4] = {0, 0, 0, 0x27};
  uint8_t out[24];
  const std::string zrinit = Bytes(out, BuildHexHeader(ZRINIT, data, out));
  // 21 bytes are 4 of prefix, 10 digits of type and data, 4 digits of CRC, then CR, LF with bit 7
  // set, and XON.
  ASSERT_EQ(zrinit.size(), 21u);
  // The literal is split because a hex escape takes in all hex digits that follow, and B is one.
  EXPECT_EQ(zrinit.substr(0, 4), "**\x18" "B");
  EXPECT_EQ(zrinit.substr(4, 10), "0100000027");
  EXPECT_EQ(zrinit.substr(18), "\r\x8A\x11");
  // ZACK and ZFIN leave out the closing XON, which makes them one byte shorter than the ZRINIT
  // above.
  for (uint8_t type : {ZACK, ZFIN}) {
    const std::string h = Bytes(out, BuildHexHeader(type, data, out));
    EXPECT_EQ(h.size(), 20u) << int(type);
    EXPECT_EQ(h.back(), '\x8A') << "no XON after " << int(type);
  }
  // Characters 4 to 17 are the ten type and data digits and the four CRC digits; capital hex
  // digits would fail here.
  for (char c : zrinit.substr(4, 14)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(ZmodemFrames, EscapingWithAndWithoutEscctl) {
  const EscapeTable plain(false), controls(true);
  for (int b = 0; b < 256; ++b) {
    // DLE, XON and XOFF count with and without bit 7, but CAN only without it: 0x98 passes
    // unescaped unless all controls are escaped.
    const bool flow = b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 || b == 0x91 || b == 0x93;
    EXPECT_EQ(plain.Escapes(static_cast<uint8_t>(b)), flow) << b;
    // rz -e drops every control byte that arrives unescaped.
    EXPECT_EQ(controls.Escapes(static_cast<uint8_t>(b)), flow || (b & 0x60) == 0) << b;
  }
  EXPECT_FALSE(plain.Escapes(0x98));
  struct Case {
    std::string in, out;
    // The byte sent just before the input. CR is escaped only after '@', compared without bit 7,
    // so 0xC0 followed by 0x8D also triggers it. An escaped byte is CAN and then the byte XOR
    // 0x40: 0x0D becomes 'M', 0x8D becomes 0xCD.
    uint8_t before;
  } cases[] = {
      {"@\r", "@\x18M", 0},
      {"\r", "\x18M", '@'},
      {"\r", "\r", 'A'},
      {"\xC0\x8D", "\xC0\x18\xCD", 0},
      {"\x18\x11", "\x18X\x18Q", 0},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    // Encode takes the previous byte through this variable, so that the CR rule can hold across
    // calls and not just inside one buffer.
    uint8_t last = c.before;
    const std::size_t n = plain.Encode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), out, last);
    EXPECT_EQ(Bytes(out, n), c.out);
  }
}

// Long runs go in bulk: the result is still the byte-by-byte rule's, with
// escapes and "@" CR anywhere, across the pieces of a call and between calls.
TEST(ZmodemFrames, BulkEscapingMatchesTheByteRule) {
  std::mt19937 rng(7);
  const uint8_t pick[] = {'@', '\r', 0x8D, 0xC0, 0x18, 0x11, 0x93, 'a', 0x00, 0xFF};
  for (const bool escctl : {false, true}) {
    const EscapeTable table(escctl);
    // Runs of any length, often ending in "@" before a CR or an escape.
    std::vector<uint8_t> data;
    while (data.size() < 4000) {
      for (int k = static_cast<int>(rng() % 20); k > 0; --k) data.push_back(static_cast<uint8_t>(rng()));
      if (rng() % 2) data.push_back('@');
      data.push_back(pick[rng() % sizeof pick]);
    }
    std::string expected;
    uint8_t last = 0;
    for (uint8_t b : data) {
      if (table.Escapes(b) || ((b & 0x7F) == '\r' && (last & 0x7F) == '@')) {
        expected += '\x18';
        last = static_cast<uint8_t>(b ^ 0x40);
      } else {
        last = b;
      }
      expected += static_cast<char>(last);
    }
    std::string got;
    std::vector<uint8_t> out(2 * data.size());
    last = 0;
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step % 97 + 5) {
      const std::size_t n = std::min(step, data.size() - at);
      got += Bytes(out.data(), table.Encode(data.data() + at, n, out.data(), last));
    }
    EXPECT_EQ(got, expected) << "escctl " << escctl;
    EXPECT_EQ(last, static_cast<uint8_t>(expected.back()));
  }
}

// --- Scripted peers ----------------------------------------------------------

// The engine's port on a virtual clock; what it writes is decoded and handed
// to the test's peer, which may feed answers.
class ZmodemScript : public ::testing::Test {
 protected:
  ZmodemScript() : decoder_([this](const WireEvent& e) { Seen(e); }) {
    port_.OnWrite([this](uint8_t c) { decoder_.Byte(c); });
  }
  // The event is logged before the peer sees it, so a Count made inside a peer already includes
  // the event being handled.
  void Seen(const WireEvent& e) {
    events_.push_back(e);
    if (peer_) peer_(e);
  }
  // The header test keeps data subpackets out of the count, whatever their type field holds.
  int Count(uint8_t type) const {
    int n = 0;
    for (const WireEvent& e : events_) n += e.header && e.type == type;
    return n;
  }

  // Must stay ahead of scoped_, which is built on it and has to be destroyed first.
  platform::VirtualTickSource clock_;
  platform::ScopedTickSource scoped_{clock_};
  // The terminal's output buffer: smaller than a block of escaped bytes.
  testing::MemoryPort port_{32768, 2048};
  testing::WireDecoder decoder_;
  // Tests store callbacks here that refer to their own locals, so it has to be set anew for each
  // engine run.
  std::function<void(const WireEvent&)> peer_;
  std::vector<WireEvent> events_;
  TempDir dir_;
};

// A receiver that rebuilds the file from the data subpackets, at the position
// of each ZDATA, and answers ZEOF at the full size with ZRINIT.
class ScriptedReceiver {
 public:
  explicit ScriptedReceiver(testing::MemoryPort& port) : port_(port) {}
  std::function<bool(const WireEvent&)> hook;  // true: handled
  std::string file;
  std::vector<uint32_t> eofs;
  // Stays at -1 until the file information is read, and no unsigned ZEOF position can equal that.
  int64_t size = -1;
  // Set between ZFILE and the next subpacket, which is then read as file information instead of
  // file data.
  bool in_file_info = false;

  void operator()(const WireEvent& e) {
    // An event the hook handles changes nothing in this class. A hook that takes the file
    // information must therefore clear in_file_info and set size itself, and one that takes a data
    // block must store it.
    if (hook && hook(e)) return;
    if (!e.header) {
      if (in_file_info) {
        in_file_info = false;
        // The length follows the first NUL, and stoll stops at the space after it: "f.bin", NUL,
        // "3000 ..." gives 3000.
        size = std::stoll(e.data.substr(e.data.find('\0') + 1));
        port_.Feed(HexHeader(ZRPOS, 0));
        return;
      }
      // The file grows only when a block reaches past its end, so a resent block overwrites the
      // old bytes in place. With 3000 bytes held, 1024 bytes at position 1000 leave the size at
      // 3000.
      if (at_ + e.data.size() > file.size()) file.resize(at_ + e.data.size());
      file.replace(at_, e.data.size(), e.data);
      at_ += e.data.size();
      return;
    }
    switch (e.type) {
      case ZRQINIT: port_.Feed(FlagsHexHeader(ZRINIT, CANFDX | CANOVIO | CANFC32)); break;
      case ZFILE: in_file_info = true; break;
      case ZDATA: at_ = e.position; break;
      case ZEOF:
        eofs.push_back(e.position);
        // A ZEOF at any other position gets no answer. Widening to int64_t keeps position
        // 0xFFFFFFFF from matching the -1 of an unknown size.
        if (int64_t{e.position} == size) port_.Feed(FlagsHexHeader(ZRINIT, CANFDX | CANOVIO | CANFC32));
        break;
      case ZFIN: port_.Feed(HexHeader(ZFIN)); break;
      default: break;
    }
  }

 private:
  testing::MemoryPort& port_;
  std::size_t at_ = 0;
};

class ZmodemSendScript : public ZmodemScript {
 protected:
  ErrorCode Send(ZmodemEngine& engine, ScriptedReceiver& rx, const std::string& name) {
    // By reference, so that the test can read what its receiver collected; a copy would leave
    // rx.file and rx.eofs empty.
    peer_ = std::ref(rx);
    engine.SetSendMask(dir_ / name);
    engine.SendFiles();
    return LastStatus;
  }
};

TEST_F(ZmodemSendScript, ARepositionAfterTheLastBlockResendsAndEndsAtTheRealEnd) {
  const std::string data = TestData(3000);
  WriteFile(dir_ / "f.bin", data);
  // While the last subpacket goes out, and after the first ZEOF.
  for (uint8_t when : {uint8_t{ZCRCE}, uint8_t{ZEOF}}) {
    // The log belongs to the fixture and would otherwise carry the first round's ZFIN into the
    // second round's count.
    events_.clear();
    ZmodemEngine engine(port_);
    ScriptedReceiver rx(port_);
    bool rewound = false;
    rx.hook = [&](const WireEvent& e) {
      // ZCRCE is a subpacket ending and ZEOF a header type, so each is compared with a different
      // field of the event.
      const bool trigger = when == ZCRCE ? !e.header && e.end == ZCRCE : e.header && e.type == ZEOF;
      // One rewind only: asking again at each later end of data would keep the sender going round.
      if (!rewound && trigger) {
        rewound = true;
        // The handled event skips the receiver's own storing. Appending fits because the last
        // block belongs at the current end, and the next ZDATA sets the position again.
        if (!e.header) rx.file.append(e.data);  // the block itself arrived
        port_.Feed(HexHeader(ZRPOS, 1000));
        return true;
      }
      return false;
    };
    EXPECT_EQ(Send(engine, rx, "f.bin"), 0) << int(when);
    EXPECT_EQ(rx.file, data) << int(when);
    // In the ZEOF round the hook swallows the first ZEOF, so this list holds just those sent after
    // the rewind.
    for (uint32_t at : rx.eofs) EXPECT_EQ(at, 3000u) << "no ZEOF at the rewound position";
    EXPECT_EQ(Count(ZFIN), 1);
  }
}

// Ptys and pipes hold far more than a UART: a sender that streams on after a
// reposition has all of that resent for every later loss. After one, what it
// lets out unacknowledged is bounded and grows back on a clean line; a lost
// acknowledgement is asked for again with a new header well before the long
// wait.
TEST_F(ZmodemSendScript, AfterARepositionDataWaitsForAcknowledgements) {
  const std::string data = TestData(200000);
  WriteFile(dir_ / "f.bin", data);
  for (bool lose_an_ack : {false, true}) {
    SCOPED_TRACE(lose_an_ack ? "an acknowledgement lost" : "every one arrives");
    events_.clear();
    ZmodemEngine engine(port_);
    ScriptedReceiver rx(port_);
    // As a receiver does: after a damaged subpacket, everything up to a
    // ZDATA at its own position is passed over.
    bool rewound = false, hunting = false, lost = false;
    uint32_t at = 0, unacknowledged = 0;
    std::vector<uint32_t> stretches;  // data sent unacknowledged after the first loss
    int32_t lost_at = 0, resumed_after = -1;
    auto ask_again = [&] {
      hunting = true;
      port_.Feed(HexHeader(ZRPOS, at));
    };
    rx.hook = [&](const WireEvent& e) {
      if (e.header) {
        if (e.type == ZEOF && e.position != at) {
          ask_again();
          return true;
        }
        if (e.type != ZDATA) return false;
        if (lost && resumed_after < 0) resumed_after = clock_.Ticks() - lost_at;
        if (e.position != at) {
          ask_again();
          return true;
        }
        hunting = false;
        unacknowledged = 0;
        return false;
      }
      if (rx.in_file_info) return false;
      if (hunting) return true;
      if (!e.good || (!rewound && at >= 20000)) {
        rewound = true;  // this one arrived damaged
        ask_again();
        return true;
      }
      at += static_cast<uint32_t>(e.data.size());
      unacknowledged += static_cast<uint32_t>(e.data.size());
      if (e.end == ZCRCW) {
        if (rewound) stretches.push_back(unacknowledged);
        unacknowledged = 0;
        if (lose_an_ack && rewound && !lost) {
          lost = true;
          lost_at = clock_.Ticks();
        } else {
          port_.Feed(HexHeader(ZACK, at));
        }
      }
      return false;
    };
    EXPECT_EQ(Send(engine, rx, "f.bin"), 0);
    EXPECT_TRUE(rx.file == data);
    EXPECT_TRUE(rewound);
    ASSERT_FALSE(stretches.empty());
    EXPECT_LE(stretches[0], 16u * 1024);
    if (lose_an_ack) {
      EXPECT_GE(resumed_after, 0);
      EXPECT_LE(resumed_after, 2 * 18);
    } else {
      // On a clean line again the window doubles with each acknowledgement.
      EXPECT_GE(stretches.back(), 16 * stretches.front()) << ::testing::PrintToString(stretches);
      for (std::size_t i = 1; i < stretches.size(); ++i) EXPECT_GT(stretches[i], stretches[i - 1]);
    }
  }
}

// rz repeats its ZRPOS until data at that offset arrives: on a line at a
// serial rate a burst of them is one reposition, not a restart for each that
// cuts the last one short.
TEST_F(ZmodemSendScript, RepeatedRepositionsForOneOffsetAreOne) {
  const std::string data = TestData(20000);
  WriteFile(dir_ / "f.bin", data);
  ZmodemEngine engine(port_);
  ScriptedReceiver rx(port_);
  bool damaged = false;
  rx.hook = [&](const WireEvent& e) {
    if (!damaged && !e.header && !rx.in_file_info && rx.file.size() >= 4096) {
      damaged = true;
      std::string burst;
      for (int i = 0; i < 6; ++i) burst += HexHeader(ZRPOS, 4096);
      // 4 KB in a tenth of a second: a line of about 40 KB/s.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      port_.Feed(burst);
      decoder_.Hunt();
      return true;
    }
    return false;
  };
  EXPECT_EQ(Send(engine, rx, "f.bin"), 0);
  EXPECT_TRUE(rx.file == data);
  int resent = 0;
  for (const WireEvent& e : events_) resent += e.header && e.type == ZDATA && e.position == 4096;
  EXPECT_EQ(resent, 1);
}

// The data sent again after a reposition can arrive damaged too: the
// receiver's next ZRPOS for the same offset comes after that data, and is
// obeyed at once rather than taken for a repeat of the first.
TEST_F(ZmodemSendScript, ARepositionAskedForAgainAfterTheResentDataIsObeyed) {
  const std::string data = TestData(40000);
  WriteFile(dir_ / "f.bin", data);
  ZmodemEngine engine(port_);
  ScriptedReceiver rx(port_);
  uint32_t at = 0;
  bool hunting = false;
  int damaged = 0;
  rx.hook = [&](const WireEvent& e) {
    if (e.header) {
      if (e.type != ZDATA) return false;
      if (e.position != at) {
        port_.Feed(HexHeader(ZRPOS, at));
        hunting = true;
        return true;
      }
      hunting = false;
      return false;
    }
    if (rx.in_file_info) return false;
    if (hunting) return true;
    if (at == 4096 && damaged < 2) {
      // 4 KB in a tenth of a second: a line of about 40 KB/s; the second
      // request comes once the resent header and block have crossed it.
      std::this_thread::sleep_for(std::chrono::milliseconds(damaged == 0 ? 100 : 30));
      ++damaged;
      port_.Feed(HexHeader(ZRPOS, at));
      decoder_.Hunt();  // what the sender had under way is cut short
      hunting = true;
      return true;
    }
    at += static_cast<uint32_t>(e.data.size());
    if (e.end == ZCRCW) port_.Feed(HexHeader(ZACK, at));
    return false;
  };
  EXPECT_EQ(Send(engine, rx, "f.bin"), 0);
  EXPECT_TRUE(rx.file == data);
  std::vector<uint32_t> starts;
  for (const WireEvent& e : events_) {
    if (e.header && e.type == ZDATA) starts.push_back(e.position);
  }
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(starts.begin(), starts.begin() + 3), (std::vector<uint32_t>{0, 4096, 4096}));
}

// A damaged header among the receiver's input while the data streams asks
// for nothing: the data goes on, with no wait for a header that never comes.
TEST_F(ZmodemSendScript, ADamagedHeaderWhileStreamingIsPassedOver) {
  const std::string data = TestData(30000);
  WriteFile(dir_ / "f.bin", data);
  ZmodemEngine engine(port_);
  ScriptedReceiver rx(port_);
  bool sent = false;
  rx.hook = [&](const WireEvent& e) {
    if (!sent && !e.header && !rx.in_file_info && rx.file.size() >= 8192) {
      sent = true;
      std::string bad = HexHeader(ZRPOS, 8192);
      bad[6] = bad[6] == '1' ? '2' : '1';  // a flipped bit in the position
      port_.Feed(bad);
    }
    return false;
  };
  const int32_t start = clock_.Ticks();
  EXPECT_EQ(Send(engine, rx, "f.bin"), 0);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(rx.file == data);
  EXPECT_LT(clock_.Ticks() - start, 18) << "waited for a header";
}

// On a fast line the receiver's answer to ZEOF can come while the ZEOF is
// still queued below us: it is the one that tells, not noise to drop while
// the output drains.
TEST_F(ZmodemSendScript, AnAnswerThatComesWhileZeofDrainsIsRead) {
  const std::string data = TestData(3000);
  WriteFile(dir_ / "f.bin", data);
  ZmodemEngine engine(port_);
  ScriptedReceiver rx(port_);
  bool held = false;
  int idles = 0;
  // The ZEOF stays queued a while; the answer comes meanwhile.
  clock_.SetIdleStep([&](platform::VirtualTickSource& c) {
    c.Advance(1);
    if (!held) return;
    if (++idles == 1) port_.Feed(FlagsHexHeader(ZRINIT, CANFDX | CANOVIO | CANFC32));
    if (idles > 3) {
      held = false;
      port_.HoldOutput(false);
    }
  });
  rx.hook = [&](const WireEvent& e) {
    if (idles == 0 && !e.header && e.end == ZCRCE) {
      held = true;
      port_.HoldOutput(true);
    } else if (e.header && e.type == ZEOF && rx.eofs.empty()) {
      rx.eofs.push_back(e.position);  // answered already
      return true;
    }
    return false;
  };
  EXPECT_EQ(Send(engine, rx, "f.bin"), 0);
  EXPECT_TRUE(rx.file == data);
  EXPECT_EQ(Count(ZEOF), 1);
  EXPECT_EQ(Count(ZFIN), 1);
}

// A receiver that answers ZEOF with ZRINIT has the file, also when a late
// ZRPOS had the sender go back meanwhile; from then on it answers everything
// with ZRINIT, as rz waiting for the next file does.
TEST_F(ZmodemSendScript, AFileTheReceiverAcceptedIsSentEvenWhileResending) {
  const std::string data = TestData(30000);
  WriteFile(dir_ / "f.bin", data);
  ZmodemEngine engine(port_);
  ScriptedReceiver rx(port_);
  bool accepted = false;
  std::vector<LogCode> logs;
  engine.InstallLogProc([&](TransferProtocol&, LogCode c) { logs.push_back(c); });
  rx.hook = [&](const WireEvent& e) {
    if (e.header && e.type == ZEOF && !accepted) {
      accepted = true;
      rx.file.resize(data.size());
      port_.Feed(HexHeader(ZRPOS, 1024) + FlagsHexHeader(ZRINIT, CANFDX | CANOVIO | CANFC32));
      return true;
    }
    if (accepted && e.header && e.type != ZFIN) {
      port_.Feed(FlagsHexHeader(ZRINIT, CANFDX | CANOVIO | CANFC32));
      return true;
    }
    if (accepted && !e.header) decoder_.Hunt();
    return accepted && !e.header;
  };
  EXPECT_EQ(Send(engine, rx, "f.bin"), 0);
  EXPECT_EQ(Count(ZNAK), 0);
  EXPECT_EQ(Count(ZFIN), 1);
  EXPECT_NE(std::find(logs.begin(), logs.end(), LogCode::FileSent), logs.end());
}

TEST_F(ZmodemSendScript, EscctlEscapesEveryControlByteAndFullBlocksPassASmallBuffer) {
  // Long runs of CAN and NUL double in size when escaped: 1024 of them become 2048 bytes, as much
  // as the port's output holds, before any framing is added.
  const std::string data = std::string(3000, '\x18') + TestData(3000) + std::string(2000, '\0');
  WriteFile(dir_ / "ctl", data);
  ZmodemEngine engine(port_);
  ScriptedReceiver rx(port_);
  rx.hook = [&](const WireEvent& e) {
    // Only the first ZRINIT carries ESCCTL; the one that answers ZEOF comes from ScriptedReceiver
    // without it.
    if (!e.header || e.type != ZRQINIT) return false;
    port_.Feed(FlagsHexHeader(ZRINIT, CANFDX | CANOVIO | CANFC32 | ESCCTL));
    return true;
  };
  EXPECT_EQ(Send(engine, rx, "ctl"), 0);
  // Comparing inside EXPECT_TRUE keeps thousands of binary bytes out of a failure message.
  EXPECT_TRUE(rx.file == data);
  EXPECT_EQ(decoder_.raw_controls, 0);
}

TEST_F(ZmodemScript, SenderGivesUpOnNaksAndSilence) {
  WriteFile(dir_ / "f.bin", TestData(100));
  struct Case {
    const char* what;
    bool nak;  // else silence after ZFILE
  } cases[] = {{"20 ZNAKs", true}, {"silence after ZFILE", false}};
  for (const Case& c : cases) {
    events_.clear();
    ZmodemEngine engine(port_);
    int naks = 0;
    peer_ = [&](const WireEvent& e) {
      if (!e.header) {
        if (c.nak && naks < 20) {
          ++naks;
          port_.Feed(HexHeader(ZNAK));
        }
        return;
      }
      // The opening handshake succeeds, so that the failure under test falls in the offer of the
      // file.
      if (e.type == ZRQINIT) port_.Feed(FlagsHexHeader(ZRINIT, CANFDX | CANFC32));
    };
    engine.SetSendMask(dir_ / "f.bin");
    const int32_t start = clock_.Ticks();
    engine.SendFiles();
    EXPECT_NE(LastStatus, 0) << c.what;
    // Bounded: the offer goes out StartRetries times, then the cancel.
    EXPECT_LE(Count(ZFILE), 10) << c.what;
    EXPECT_LT(clock_.Ticks() - start, 11 * 400) << c.what;
    // A ZFIN here would close the session as though the batch had ended normally.
    EXPECT_EQ(Count(ZFIN), 0) << c.what;
  }
}

// A sender that offers one file and streams it as the script says.
class ZmodemReceiveScript : public ZmodemScript {
 protected:
  std::string Info(const std::string& name, std::size_t size, const std::string& rest = " 14020065277 100644") {
    return name + std::string(1, '\0') + std::to_string(size) + rest + std::string(1, '\0');
  }
  // A sender that offers `info` once under `header`, ends the batch at a
  // ZRINIT once data has been asked for, and hands other headers to `other`.
  void OfferOnce(const std::string& info, std::function<void(const WireEvent&)> other,
                 const std::string& header = BinaryHeader(ZFILE)) {
    auto offered = std::make_shared<bool>(false);
    peer_ = [this, info, other, header, offered](const WireEvent& e) {
      if (!e.header) return;
      if (e.type == ZRINIT && !*offered) {
        *offered = true;
        port_.Feed(header + Subpacket(info, ZCRCW));
      } else if (e.type == ZRINIT && Count(ZRPOS) > 0) {
        port_.Feed(HexHeader(ZFIN));
      } else {
        other(e);
      }
    };
  }
  void Offer(const std::string& info) { port_.Feed(BinaryHeader(ZFILE) + Subpacket(info, ZCRCW)); }
  // Data from `from` in 1024-byte subpackets, the last CrcE, then ZEOF.
  std::string Stream(const std::string& data, std::size_t from, int damaged = -1) {
    std::string out = BinaryHeader(ZDATA, static_cast<uint32_t>(from));
    int n = 0;
    for (std::size_t at = from; at < data.size(); at += 1024, ++n) {
      const std::string part = data.substr(at, 1024);
      out += Subpacket(part, at + 1024 >= data.size() ? ZCRCE : ZCRCG, n == damaged);
    }
    if (from >= data.size()) out += Subpacket("", ZCRCE);
    return out + BinaryHeader(ZEOF, static_cast<uint32_t>(data.size()));
  }
  ErrorCode Receive(ZmodemEngine& engine) {
    engine.SetReceiveDir(dir_.path());
    engine.SetExistingFileRule(existing_file::kOverwrite);
    engine.SetFileManagement(true, false, ZMCLOB);
    port_.Feed(HexHeader(ZRQINIT));
    engine.ReceiveFiles();
    return LastStatus;
  }
};

TEST_F(ZmodemReceiveScript, ADamagedSubpacketCostsOneErrorAndTheFileIsWhole) {
  const std::string data = TestData(5000);
  ZmodemEngine engine(port_);
  OfferOnce(Info("Mixed.Case", data.size()), [&](const WireEvent& e) {
    // Only the stream from 0 is damaged, in the subpacket holding bytes 2048 to 3071. The rest of
    // that stream and its ZEOF are already queued and must be passed over without counting as
    // further errors.
    if (e.type == ZRPOS) port_.Feed(Stream(data, e.position, e.position == 0 ? 2 : -1));
    if (e.type == ZFIN) port_.Feed("OO");
  });
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(ReadFile(dir_ / "Mixed.Case"), data);
  EXPECT_EQ(engine.TotalErrors, 1);
  // One request opens the file and one follows the damage.
  EXPECT_EQ(Count(ZRPOS), 2);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "Mixed.Case").c_str(), &st), 0);
  // The leading 0 makes this literal octal, with the digits Info sends; in decimal it is
  // 1614834367.
  EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtime) - 014020065277LL), 2);
}

TEST_F(ZmodemReceiveScript, PadsWithBit7AndStrayCansAreHunted) {
  const std::string data = TestData(2000);
  ZmodemEngine engine(port_);
  // A pad that lost its parity bit, behind CANs that are line noise.
  std::string header = BinaryHeader(ZFILE);
  // '*' is 0x2A, and with bit 7 set it is 0xAA.
  header[0] = '\xAA';
  OfferOnce(
      Info("p", data.size()),
      [&](const WireEvent& e) {
        // Single and double CANs, each run broken by a letter, stay below the five in a row that
        // cancel a session.
        if (e.type == ZRPOS) port_.Feed("\x18q\x18\x18z" + Stream(data, e.position));
      },
      "\x18" "A\x18\x18" "b" + header);
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(ReadFile(dir_ / "p"), data);
  EXPECT_EQ(engine.TotalErrors, 0);
}

TEST_F(ZmodemReceiveScript, FileInformationThatCannotBeTrusted) {
  struct Case {
    std::string info;
    std::string stored;  // "" : skipped, nothing written
  } cases[] = {
      {Info("../../escape", 3), "escape"},
      {Info("/etc/passwd", 3), "passwd"},
      {Info("..", 3), ""},
      {Info("", 3), ""},
      {Info("bad\x01name", 3), ""},
      {Info("nodate", 3, ""), "nodate"},
      {Info("zerodate", 3, " 0 100644"), "zerodate"},
      // 12 digits with leading zeros are 11.
      {Info("zeros", 3, " 0014020065277"), "zeros"},
  };
  for (const Case& c : cases) {
    events_.clear();
    // A directory of its own lets the emptiness check below see this case alone.
    TempDir dir;
    ZmodemEngine engine(port_);
    int offers = 0;
    peer_ = [&](const WireEvent& e) {
      if (!e.header) return;
      // The counter moves only on ZRINIT, so the offer answers the first one and is not repeated.
      if (e.type == ZRINIT && offers++ == 0) {
        Offer(c.info);
      } else if ((e.type == ZRINIT && Count(ZRPOS) > 0) || e.type == ZSKIP) {
        port_.Feed(HexHeader(ZFIN));
      } else if (e.type == ZRPOS) {
        port_.Feed(Stream("abc", e.position));
      }
    };
    engine.SetReceiveDir(dir.path());
    engine.SetFileManagement(true, false, ZMCLOB);
    port_.Feed(HexHeader(ZRQINIT));
    engine.ReceiveFiles();
    EXPECT_EQ(LastStatus, 0) << c.info;
    if (c.stored.empty()) {
      EXPECT_EQ(Count(ZSKIP), 1) << c.info;
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.info;
    } else {
      EXPECT_EQ(ReadFile(dir / c.stored), "abc") << c.info;
      struct stat st {};
      ::stat((dir / c.stored).c_str(), &st);
      // The padded "0014020065277" contains these digits too, so that case must yield the same
      // time.
      if (c.info.find("14020065277") != std::string::npos) {
        EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtime) - 014020065277LL), 2) << c.info;
      } else {
        // A date of 0 or none must not be applied as 1970.
        EXPECT_GT(st.st_mtime, 1600000000) << c.info << ": the time of writing";
      }
    }
  }
}

TEST_F(ZmodemReceiveScript, ReceiverEndsWithAnErrorOnNaksAndSilence) {
  struct Case {
    const char* what;
    bool nak;  // else silence after the offer
  } cases[] = {{"20 ZNAKs", true}, {"silence after ZFILE", false}};
  for (const Case& c : cases) {
    events_.clear();
    ZmodemEngine engine(port_);
    OfferOnce(Info("f", 10), [&](const WireEvent& e) {
      if (e.type == ZRPOS && c.nak) port_.Feed(HexHeader(ZNAK));
    });
    const int32_t start = clock_.Ticks();
    EXPECT_EQ(Receive(engine), ecode::kTooManyErrors) << c.what;
    EXPECT_EQ(Count(ZRPOS), 20) << c.what;
    EXPECT_LT(clock_.Ticks() - start, 21 * 400) << c.what;
    EXPECT_NE(port_.TakeOutput().find(std::string(8, '\x18')), std::string::npos) << "the sender is cancelled";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "f")) << c.what << ": no empty file is left";
  }
}

// What a header claims is not what arrived: after the file, its size is what
// the file holds.
TEST_F(ZmodemReceiveScript, TheFiguresAreWhatTheFileHolds) {
  struct Case {
    int64_t claimed;
    std::size_t sent;
  } cases[] = {{int64_t{1} << 40, 8}, {100000, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claimed);
    events_.clear();
    const std::string data = TestData(c.sent);
    ZmodemEngine engine(port_);
    int64_t logged = -1;
    engine.InstallLogProc([&](TransferProtocol& p, LogCode code) {
      if (code == LogCode::FileReceived) logged = p.FileSize;
    });
    OfferOnce(Info("claims", 0).replace(7, 1, std::to_string(c.claimed)), [&](const WireEvent& e) {
      if (e.type == ZRPOS) port_.Feed(Stream(data, e.position));
      if (e.type == ZFIN) port_.Feed("OO");
    });
    EXPECT_EQ(Receive(engine), 0);
    EXPECT_EQ(ReadFile(dir_ / "claims"), data);
    EXPECT_EQ(logged, static_cast<int64_t>(c.sent));
    EXPECT_EQ(engine.StartOffset, 0);
  }
}

// A resume continues only the same file: the sender's CRC of the part we
// hold must match. Another file's start is received whole when overwriting
// is allowed and refused when only resuming is.
TEST_F(ZmodemReceiveScript, APartialFileIsResumedOnlyWhenItIsTheSameFile) {
  const std::string data = TestData(7000);
  struct Case {
    const char* what;
    std::string local;
    uint8_t rule;
    uint32_t asked;      // the ZRPOS; UINT32_MAX: skipped
    std::string result;  // the local file afterwards
  } cases[] = {
      {"same start", data.substr(0, 3000), existing_file::kOverwrite, 3000, data},
      {"another file, resume only", TestData(3000, 99), existing_file::kRefuse, UINT32_MAX, TestData(3000, 99)},
      {"another file, overwrite", TestData(3000, 99), existing_file::kOverwrite, 0, data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    TempDir dir;
    WriteFile(dir / "part", c.local);
    ZmodemEngine engine(port_);
    engine.AlwaysResume = true;
    engine.SetExistingFileRule(c.rule);
    engine.SetReceiveDir(dir.path());
    const uint8_t resume[4] = {0, 0, 0, ZCRESUM};
    int offers = 0;
    peer_ = [&](const WireEvent& e) {
      if (!e.header) return;
      if (e.type == ZRINIT && offers++ == 0) {
        port_.Feed(BinaryHeader(ZFILE, 0, resume) + Subpacket(Info("part", data.size()), ZCRCW));
      } else if (e.type == ZCRC) {
        uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < e.position; ++i) crc = UpdateCrc32(static_cast<uint8_t>(data[i]), crc);
        port_.Feed(HexHeader(ZCRC, ~crc));
      } else if (e.type == ZRPOS) {
        port_.Feed(Stream(data, e.position));
      } else if ((e.type == ZRINIT && Count(ZRPOS) > 0) || e.type == ZSKIP) {
        port_.Feed(HexHeader(ZFIN));
      } else if (e.type == ZFIN) {
        port_.Feed("OO");
      }
    };
    port_.Feed(HexHeader(ZRQINIT));
    engine.ReceiveFiles();
    EXPECT_EQ(LastStatus, 0);
    EXPECT_EQ(Count(ZCRC), 1);
    EXPECT_EQ(Count(ZSKIP), c.asked == UINT32_MAX ? 1 : 0);
    for (const WireEvent& e : events_) {
      if (e.header && e.type == ZRPOS) {
        EXPECT_EQ(e.position, c.asked);
      }
    }
    EXPECT_TRUE(ReadFile(dir / "part") == c.result);
    if (c.asked != UINT32_MAX) {
      EXPECT_EQ(engine.StartOffset, c.asked) << "only what lies beyond crossed the line";
    }
  }
}

// A sender that asks to resume onto a file the user has: only the user's
// rule decides, and without a choice nothing the user has changes.
TEST_F(ZmodemReceiveScript, AResumeRequestNeverExtendsAFileUnasked) {
  const std::string data = TestData(7000);
  struct Case {
    uint8_t rule;
    bool skipped;
    std::string stored;  // where the data lands
  } cases[] = {
      {existing_file::kRefuse, true, ""},
      {existing_file::kFreeName, false, "notes.txt.1"},
  };
  for (const Case& c : cases) {
    events_.clear();
    TempDir dir;
    WriteFile(dir / "notes.txt", "mine");
    ZmodemEngine engine(port_);
    engine.SetExistingFileRule(c.rule);
    const uint8_t resume[4] = {0, 0, 0, ZCRESUM};
    int offers = 0;
    peer_ = [&](const WireEvent& e) {
      if (!e.header) return;
      if (e.type == ZRINIT && offers++ == 0) {
        port_.Feed(BinaryHeader(ZFILE, 0, resume) + Subpacket(Info("notes.txt", data.size()), ZCRCW));
      } else if ((e.type == ZRINIT && Count(ZRPOS) > 0) || e.type == ZSKIP) {
        port_.Feed(HexHeader(ZFIN));
      } else if (e.type == ZRPOS) {
        EXPECT_EQ(e.position, 0u);
        port_.Feed(Stream(data, e.position));
      } else if (e.type == ZFIN) {
        port_.Feed("OO");
      }
    };
    engine.SetReceiveDir(dir.path());
    engine.SetFileManagement(true, false, ZMCLOB);
    port_.Feed(HexHeader(ZRQINIT));
    engine.ReceiveFiles();
    EXPECT_EQ(LastStatus, 0) << int(c.rule);
    EXPECT_EQ(ReadFile(dir / "notes.txt"), "mine") << int(c.rule);
    EXPECT_EQ(Count(ZSKIP), c.skipped ? 1 : 0) << int(c.rule);
    if (!c.stored.empty()) {
      EXPECT_EQ(ReadFile(dir / c.stored), data);
      EXPECT_EQ(engine.KeptName, "notes.txt");
    }
  }
}

TEST_F(ZmodemReceiveScript, AckedSubpacketsAndChallenges) {
  const std::string data = TestData(3000);
  ZmodemEngine engine(port_);
  std::vector<uint32_t> acks;
  OfferOnce(Info("q", data.size()), [&](const WireEvent& e) {
    if (e.type == ZACK) {
      acks.push_back(e.position);
    } else if (e.type == ZRPOS) {
      // CrcQ, then CrcW and a new frame, then CrcE.
      port_.Feed(BinaryHeader(ZDATA, 0) + Subpacket(data.substr(0, 1024), ZCRCQ) +
                 Subpacket(data.substr(1024, 1024), ZCRCW) + BinaryHeader(ZDATA, 2048) +
                 Subpacket(data.substr(2048), ZCRCE) + BinaryHeader(ZEOF, 3000));
    }
  });
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(ReadFile(dir_ / "q"), data);
  // ZCRCQ and ZCRCW each ask for a ZACK with the position reached. ZCRCE asks for none, so 3000 is
  // absent.
  EXPECT_EQ(acks, (std::vector<uint32_t>{1024, 2048}));
}

TEST_F(ZmodemSendScript, SenderAnswersChallengeAndCrcRequests) {
  const std::string data = TestData(2000);
  WriteFile(dir_ / "c.bin", data);
  ZmodemEngine engine(port_);
  ScriptedReceiver rx(port_);
  bool asked = false, challenged = false;
  std::vector<WireEvent> answers;
  rx.hook = [&](const WireEvent& e) {
    // The challenge replaces the usual ZRINIT, which is sent once the ZACK has come back.
    if (e.header && e.type == ZRQINIT && !challenged) {
      challenged = true;
      port_.Feed(HexHeader(ZCHALLENGE, 0x12345678));
      return true;
    }
    if (e.header && (e.type == ZACK || e.type == ZCRC)) {
      answers.push_back(e);
      if (e.type == ZACK) port_.Feed(FlagsHexHeader(ZRINIT, CANFDX | CANFC32));
      if (e.type == ZCRC) port_.Feed(HexHeader(ZRPOS, 0));
      return true;
    }
    // The first ZCRCW subpacket is the file information; `asked` lets later ones through to the
    // receiver as data.
    if (!e.header && e.end == ZCRCW && !asked) {  // the file information
      asked = true;
      rx.in_file_info = false;
      rx.size = static_cast<int64_t>(data.size());
      // Asks for the CRC of the first 1500 bytes only. ZRPOS waits for the answer, so the sender
      // must return to position 0 after reading them.
      port_.Feed(HexHeader(ZCRC, 1500));
      return true;
    }
    return false;
  };
  EXPECT_EQ(Send(engine, rx, "c.bin"), 0);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].type, ZACK);
  EXPECT_EQ(answers[0].position, 0x12345678u);
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < 1500; ++i) crc = UpdateCrc32(static_cast<uint8_t>(data[i]), crc);
  EXPECT_EQ(answers[1].type, ZCRC);
  // CRC-32 starts from all ones and is inverted at the end, and the header's position field
  // carries the result.
  EXPECT_EQ(answers[1].position, ~crc);
  EXPECT_EQ(rx.file, data);
}

namespace {
bool abort_now = false;
bool AbortNow() { return abort_now; }
}  // namespace

// What is left in the port once the engine has returned.
std::string LeftInPort(testing::MemoryPort& port) {
  std::string left;
  while (port.HasInput()) {
    uint8_t c = 0;
    port.ReadChar(c);
    left.push_back(static_cast<char>(c));
  }
  return left;
}

// A download at 2400 baud that the user aborts halfway through its stream.
class ZmodemAbortScript : public ZmodemReceiveScript {
 protected:
  void AbortHalfWay() {
    port_.ChangeBaud(2400);
    abort_now = false;
    port_.Record->Abort = AbortNow;
    OfferOnce(Info("big", 1 << 20), [this](const WireEvent& e) {
      if (e.type != ZRPOS) return;
      const std::string stream = Stream(TestData(8192), 0);
      port_.Feed(stream.substr(0, stream.size() / 2));  // more would follow
      abort_now = true;
    });
  }
  // The data in flight (and whatever follows it) comes at once as the cancel
  // goes out.
  void AnswerTheCancelWith(const std::string& bytes) {
    port_.OnWrite([this, bytes, cans = 0](uint8_t c) mutable {
      decoder_.Byte(c);
      if (c == kCan && ++cans == 8) {
        cancelled_at_ = clock_.Ticks();
        port_.Feed(Stream(TestData(3000), 8192).substr(0, 2500) + bytes);
      }
    });
  }
  std::string LeftAfterTheAbort() {
    port_.Record->Abort = NeverAbort;
    return LeftInPort(port_);
  }

  int32_t cancelled_at_ = -1;
};

// At 2400 baud a block takes seconds to arrive, but what the far end says once
// its sender has stopped must reach the screen, not the cancel's purge.
TEST_F(ZmodemAbortScript, AfterAnAbortTheFarEndsTextIsLeftForTheScreen) {
  ZmodemEngine engine(port_);
  AbortHalfWay();
  // The sender's shell's prompt half a second after its data in flight.
  const std::string prompt = "\r\nbbs> ";
  AnswerTheCancelWith("");
  bool prompted = false;
  auto step = [&](platform::VirtualTickSource& c) {
    c.Advance(1);
    if (!prompted && cancelled_at_ >= 0 && c.Ticks() - cancelled_at_ >= 9) {
      prompted = true;
      port_.Feed(prompt);
    }
  };
  clock_.SetIdleStep(step);
  EXPECT_NE(Receive(engine), 0);
  ASSERT_GE(cancelled_at_, 0);
  EXPECT_LT(clock_.Ticks() - cancelled_at_, 9);
  while (!prompted) step(clock_);
  EXPECT_EQ(LeftAfterTheAbort(), prompt);
}


// Through a TCP connection the data in flight, lrzsz's own cancel, the rest
// of its last subpacket and its shell's next words come in one burst: the
// burst's end is the screen's.
TEST_F(ZmodemAbortScript, AfterAnAbortThePeersCancelEndsWhatIsDropped) {
  ZmodemEngine engine(port_);
  AbortHalfWay();
  const std::string text = "\r\nsz finished\r\nbbs> ";
  AnswerTheCancelWith(std::string(10, '\x18') + std::string(10, '\b') + "\x18h\xe7\x06k\x18\xd1" + text);
  clock_.SetIdleStep([](platform::VirtualTickSource& c) { c.Advance(1); });
  EXPECT_NE(Receive(engine), 0);
  ASSERT_GE(cancelled_at_, 0);
  EXPECT_LT(clock_.Ticks() - cancelled_at_, 9);
  EXPECT_EQ(LeftAfterTheAbort(), text);
}

// The far end's words that came in the same read as the end of the batch
// are not the engine's to drop.
TEST_F(ZmodemReceiveScript, TextBehindTheClosingOOIsLeftForTheScreen) {
  const std::string data = TestData(3000);
  const std::string text = "\r\nsz finished\r\nbbs> ";
  struct Case {
    std::string answer;  // to our ZFIN
    std::string left;
  } cases[] = {
      {"OO" + text, text},
      {"O" + text, text},
      {text, text},  // a sender that left without its "OO"
  };
  for (const Case& c : cases) {
    ZmodemEngine engine(port_);
    events_.clear();
    OfferOnce(Info("f.bin", data.size()), [&](const WireEvent& e) {
      if (e.type == ZRPOS) port_.Feed(Stream(data, e.position));
      if (e.type == ZFIN) port_.Feed(c.answer);
    });
    EXPECT_EQ(Receive(engine), 0);
    EXPECT_EQ(ReadFile(dir_ / "f.bin"), data);
    EXPECT_EQ(LeftInPort(port_), c.left) << ::testing::PrintToString(c.answer);
  }
}

TEST_F(ZmodemSendScript, TextBehindTheReceiversZfinIsLeftForTheScreen) {
  const std::string data = TestData(3000);
  WriteFile(dir_ / "up.bin", data);
  const std::string text = "\r\nrz finished\r\n$ ";
  ZmodemEngine engine(port_);
  ScriptedReceiver rx(port_);
  rx.hook = [&](const WireEvent& e) {
    if (!e.header || e.type != ZFIN) return false;
    port_.Feed(HexHeader(ZFIN) + text);
    return true;
  };
  EXPECT_EQ(Send(engine, rx, "up.bin"), 0);
  EXPECT_EQ(rx.file, data);
  EXPECT_EQ(LeftInPort(port_), text);
}

}  // namespace
}  // namespace talvern
