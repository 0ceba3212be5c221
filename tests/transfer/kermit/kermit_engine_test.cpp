// The Kermit engine against scripted peers on a virtual clock: every packet
// the engine ends with its CR is answered by the next step of the script.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "transfer/kermit/kermit_engine.h"
#include "transfer/transfer_test_support.h"

namespace talvern {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;
using Step = testing::ScriptStep;

// A packet as a peer puts it on the line.
std::string Packet(char type, int seq, const std::string& data, char chkt = '3') {
  // The caller passes `data` already encoded; nothing is prefixed here, so a test can put any
  // field on the line, even one that decodes to a bad name.
  std::string body;
  // LEN counts SEQ, TYPE, the data and the check, but not itself: an empty packet with a type 3
  // check has 0 + 2 + 3 = 5, sent as '%' (5 + 32).
  body.push_back(static_cast<char>(kermit::ToChar(static_cast<uint8_t>(data.size() + 2 + kermit::CheckLength(chkt)))));
  body.push_back(static_cast<char>(kermit::ToChar(static_cast<uint8_t>(seq))));
  body.push_back(type);
  body += data;
  uint8_t check[3];
  // The check covers LEN up to the end of the data. The SOH before it and the CR after it stay
  // outside both the check and LEN.
  const std::size_t n = kermit::MakeCheck(static_cast<uint8_t>(chkt), reinterpret_cast<const uint8_t*>(body.data()),
                                          body.size(), check);
  return "\x01" + body + std::string(reinterpret_cast<char*>(check), n) + "\r";
}

// Each byte is encoded alone with a count of 1, so no run is ever compressed. The '~' still has to
// be named as the repeat prefix, because a '~' in the data must then go out as "#~".
std::string Encoded(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    uint8_t unit[kermit::kMaxUnit];
    const std::size_t n = kermit::EncodeUnit({'#', 0, '~'}, static_cast<uint8_t>(c), 1, unit);
    out.append(reinterpret_cast<char*>(unit), n);
  }
  return out;
}

// A G-Kermit-like Send-Init: MAXL 94, block check 3, repeat counts.
const std::string kPeerInit = "~* @-#Y3~  ";
// The same peer answering with block check 1, which both then use.
const std::string kPeerInitType1 = "~* @-#Y1~  ";

// `seq` is the number without its offset of 32, while `data` is still encoded as it was on the
// line.
struct Seen {
  char type;
  int seq;
  std::string data;
};

// The packets in what the engine wrote (checks are tested elsewhere).
std::vector<Seen> Packets(const std::string& wire, std::size_t check_length = 3) {
  std::vector<Seen> out;
  // The search may resume just behind the last SOH because control characters in a data field are
  // prefixed, so a bare 0x01 marks a packet start. The bound on i + 4 keeps LEN, SEQ and TYPE
  // readable.
  for (std::size_t i = wire.find('\x01'); i != std::string::npos && i + 4 <= wire.size();
       i = wire.find('\x01', i + 1)) {
    const std::size_t len = static_cast<uint8_t>(wire[i + 1]) - 32u;
    // LEN counts from SEQ on, so a packet cut off at the end of the output is left out instead of
    // being read short.
    if (i + 2 + len > wire.size()) break;
    // A Y with SEQ 0 is also the ACK of packet 64, after the numbers wrap. LEN tells the two
    // apart: an empty ACK has 3 to 5, a full Init reply more than 8.
    const char type = wire[i + 3];
    // The Send-Init exchange always has type 1 checks.
    const std::size_t check = type == 'S' || (type == 'Y' && wire[i + 2] == ' ' && len > 8) ? 1 : check_length;
    out.push_back({type, static_cast<uint8_t>(wire[i + 2]) - 32, wire.substr(i + 4, len - 2 - check)});
  }
  return out;
}

// Each packet gives its type, its number and a space, as in "S0 F1 ", so expected strings end in a
// space too.
std::string Types(const std::vector<Seen>& packets) {
  std::string s;
  for (const Seen& p : packets) s += p.type + std::to_string(p.seq) + " ";
  return s;
}

class KermitScript : public testing::ScriptedPeerTest {
 protected:
  // ReceiveFiles runs the whole batch before it returns; the outcome is then read from LastStatus,
  // before another call can change it.
  ErrorCode Receive(KermitEngine& engine) {
    engine.SetReceiveDir(dir_.path());
    engine.ReceiveFiles();
    return LastStatus;
  }
  // A sender's batch of one file as data packets of `chunk` bytes.
  std::vector<Step> SendScript(const std::string& name, const std::string& data, std::size_t chunk = 40) {
    // The F has SEQ 1 because the test feeds the S, SEQ 0, itself. The name goes in as given, so
    // it must already be encoded.
    std::vector<Step> steps = {{'\r', Packet('F', 1, name)}};
    int seq = 2;
    // Empty data gives no D at all, and Z follows F directly. A byte takes at most two characters
    // here, so 40 bytes stay within LEN 85, below the 94 that one length character can hold.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      steps.push_back({'\r', Packet('D', seq++, Encoded(data.substr(at, chunk)))});
    }
    steps.push_back({'\r', Packet('Z', seq++, "")});
    steps.push_back({'\r', Packet('B', seq, "")});
    // The ACK of B gets no answer, as the sender has finished.
    steps.push_back({'\r', ""});
    return steps;
  }
};

TEST_F(KermitScript, ReceivesABatchAndAnswersEveryPacket) {
  // 1000 bytes in chunks of 40 make 25 D packets, SEQ 2 to 26, then Z 27 and B 28. The numbers
  // stay below 64, so the loop below can compare SEQ with the plain index.
  const std::string data = TestData(1000);
  KermitEngine engine(port_);
  Script(SendScript("Report.Bin", data));
  // A receiver waits before it writes, so the S must be in the input beforehand; the CR of the
  // Init reply then starts the script. The S carries a type 1 check, whatever type it asks for.
  port_.Feed(Packet('S', 0, kPeerInit, '1'));
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(ReadFile(dir_ / "Report.Bin"), data);  // stored as sent
  const auto packets = Packets(written_);
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets[0].type, 'Y');
  EXPECT_EQ(packets[0].data.substr(0, 8), "p% @-#Y3");  // echoes the block check type
  for (std::size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].type, 'Y');
    EXPECT_EQ(packets[i].seq, static_cast<int>(i));
  }
}

TEST_F(KermitScript, DuplicatesAndDamageNeverReachTheFile) {
  const std::string a(30, 'a'), b(30, 'b');
  std::string bad = Packet('D', 3, Encoded(b));
  // The last character is the CR, so this is the last check character. Flipping its low bit keeps
  // it printable and leaves LEN and SEQ intact: the packet is still framed, and only its check
  // fails.
  bad[bad.size() - 2] ^= 1;  // a damaged check
  KermitEngine engine(port_);
  Script({{'\r', Packet('S', 0, kPeerInit, '1')},  // our Init reply "lost": the S again
          {'\r', Packet('F', 1, "f")},
          {'\r', Packet('D', 2, Encoded(a))},
          {'\r', Packet('D', 2, Encoded(a))},  // our ACK "lost": the same D again
          {'\r', bad},
          {'\r', Packet('D', 3, Encoded(b))},
          {'\r', Packet('Z', 4, "")},
          {'\r', Packet('B', 5, "")},
          {'\r', ""}});
  port_.Feed(Packet('S', 0, kPeerInit, '1'));
  EXPECT_EQ(Receive(engine), 0);
  // The second D2 was acknowledged again but written once; otherwise the file would hold `a`
  // twice.
  EXPECT_EQ(ReadFile(dir_ / "f"), a + b);
  const auto p = Packets(written_);
  EXPECT_EQ(Types(p), "Y0 Y0 Y1 Y2 Y2 N3 Y3 Y4 Y5 ");
  EXPECT_EQ(p[1].data, p[0].data) << "a repeated S gets the Init reply again";
}

TEST_F(KermitScript, SilenceIsAnsweredWithANakOfTheExpectedPacket) {
  KermitEngine engine(port_);
  // An empty step gives no answer, so the engine's wait runs out on the virtual clock. The CR of
  // its NAK then triggers the next step, which is why N1 brings the F.
  Script({{'\r', ""},  // Init reply: the sender stays silent
          {'\r', Packet('F', 1, "f")},
          {'\r', ""},  // ACK of F: silent again
          {'\r', Packet('D', 2, Encoded("xyz"))},
          {'\r', Packet('Z', 3, "")},
          {'\r', Packet('B', 4, "")},
          {'\r', ""}});
  port_.Feed(Packet('S', 0, kPeerInit, '1'));
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_EQ(Types(Packets(written_)), "Y0 N1 Y1 N2 Y2 Y3 Y4 ");
  EXPECT_EQ(ReadFile(dir_ / "f"), "xyz");
}

TEST_F(KermitScript, AnErrorPacketEndsTheTransferWithThePeersWords) {
  KermitEngine engine(port_);
  Script({{'\r', Packet('F', 1, "f")},
          {'\r', Packet('D', 2, Encoded("part"))},
          {'\r', Packet('E', 3, "Disk on fire")},
          {'\r', ""}});
  port_.Feed(Packet('S', 0, kPeerInit, '1'));
  EXPECT_EQ(Receive(engine), ecode::kCancelRequested);
  // The data of the E becomes RemoteMessage, while the status is the same one a cancelled transfer
  // gets.
  EXPECT_EQ(engine.RemoteMessage, "Disk on fire");
  EXPECT_EQ(Types(Packets(written_)), "Y0 Y1 Y2 ") << "no E of ours answers the peer's";
}

TEST_F(KermitScript, DiscardingZDeletesThePartialFile) {
  KermitEngine engine(port_);
  // A Z with "D" as its data tells the receiver to discard the file. By then "part" has been
  // acknowledged, so the test shows that data already taken is removed again.
  Script({{'\r', Packet('F', 1, "f")},
          {'\r', Packet('D', 2, Encoded("part"))},
          {'\r', Packet('Z', 3, "D")},
          {'\r', ""}});
  port_.Feed(Packet('S', 0, kPeerInit, '1'));
  EXPECT_EQ(Receive(engine), ecode::kCancelRequested);
  EXPECT_FALSE(testing::FileExists(dir_ / "f"));
}

TEST_F(KermitScript, ReceivedNamesStayInside) {
  struct Case {
    std::string sent;     // as on the wire, encoded
    std::string stored;   // empty: refused with an E
  } cases[] = {{"../../x", "x"}, {"/etc/x", "x"}, {"a\\b", "b"}, {"C:foo", "foo"},
               {"..", ""},       {"", ""},        {"a#Ab", ""},  {"dir/", ""},
               // All in capitals, as Kermit senders send names: stored in lower
               // case; mixed case and names without letters as sent.
               {"K.BIN", "k.bin"}, {"../UP-2.TXT", "up-2.txt"}, {"Mixed.TXT", "Mixed.TXT"}, {"1234", "1234"}};
  for (const Case& c : cases) {
    TempDir dir;
    written_.clear();
    KermitEngine engine(port_);
    engine.SetReceiveDir(dir.path());
    Script(SendScript(c.sent, "abc"));
    port_.Feed(Packet('S', 0, kPeerInit, '1'));
    engine.ReceiveFiles();
    const auto p = Packets(written_);
    if (c.stored.empty()) {
      EXPECT_EQ(LastStatus, ecode::kFileRejected) << c.sent;
      ASSERT_EQ(p.size(), 2u) << c.sent;
      EXPECT_EQ(p[1].type, 'E') << c.sent;
      EXPECT_EQ(p[1].seq, 1) << "the E answers the F";
    } else {
      EXPECT_EQ(LastStatus, 0) << c.sent;
      EXPECT_EQ(ReadFile(dir / c.stored), "abc") << c.sent;
    }
    EXPECT_EQ(testing::EntriesUnder(dir.path()), c.stored.empty() ? 0u : 1u) << c.sent;
    port_.ClearInput();
  }
}

TEST_F(KermitScript, NoSendInitEndsWithTheErrorPacketAfterTheRetries) {
  KermitEngine engine(port_);
  EXPECT_EQ(BaseCode(Receive(engine)), ecode::kTimeout);
  // No Send-Init arrived, so no other check was agreed and the packets have type 1 checks.
  const auto p = Packets(written_, 1);
  // Ten timeouts each give a NAK of packet 0; the eleventh ends the batch with the E.
  EXPECT_EQ(Types(p), "N0 N0 N0 N0 N0 N0 N0 N0 N0 N0 E0 ");
  EXPECT_EQ(p.back().data, "Timeout waiting for RecInit packet");
}

TEST_F(KermitScript, ExistingFileIsRefusedWithTheErrorPacket) {
  WriteFile(dir_ / "f", "old");
  KermitEngine engine(port_);
  engine.SetExistingFileRule(existing_file::kRefuse);
  Script(SendScript("f", "new"));
  port_.Feed(Packet('S', 0, kPeerInit, '1'));
  EXPECT_EQ(Receive(engine), ecode::kFileExists);
  const auto p = Packets(written_);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].type, 'E');
  EXPECT_EQ(p[1].data, "Not allowed to overwrite existing file");
  // The refusal comes at the F, before the old file is opened for writing, so its content
  // survives.
  EXPECT_EQ(ReadFile(dir_ / "f"), "old");
}

// --- Sending -----------------------------------------------------------------

class KermitSendScript : public testing::ScriptedPeerTest {
 protected:
  ErrorCode Send(KermitEngine& engine, const std::vector<std::string>& names) {
    // The callback holds `next` and `names` by reference, so it is valid only while SendFiles runs
    // inside this call.
    std::size_t next = 0;
    engine.NextNameFunc = [&](TransferProtocol&, std::string& name) {
      LastStatus = 0;
      if (next >= names.size()) {
        // This status together with false means the end of the list, not a failure: a batch that
        // went well still ends with status 0.
        LastStatus = ecode::kNoMatchingFiles;
        return false;
      }
      name = names[next++];
      return true;
    };
    engine.SendFiles();
    return LastStatus;
  }
  // The data that went out in D packets, decoded.
  static std::string SentData(const std::vector<Seen>& packets) {
    // Each D is decoded by itself, which works because no prefixed unit is split between packets.
    // A resent D would be added twice, so tests with resends remove it first.
    std::string out;
    for (const Seen& p : packets) {
      if (p.type != 'D') continue;
      uint8_t buf[kermit::kDecodedCapacity];
      std::size_t n = 0;
      EXPECT_TRUE(kermit::DecodeField({'#', 0, '~'}, reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size(),
                                      buf, sizeof buf, n));
      out.append(reinterpret_cast<char*>(buf), n);
    }
    return out;
  }
  // Y for every packet; `answers` overrides the answer to the nth packet.
  void AckAll(int packets, std::vector<std::pair<int, std::string>> answers = {}) {
    std::vector<Step> steps;
    // The index serves as the SEQ, modulo 64, which holds as long as the engine sends each packet
    // once. After `packets` answers the peer falls silent.
    for (int i = 0; i < packets; ++i) {
      std::string a = i == 0 ? Packet('Y', 0, kPeerInitType1, '1') : Packet('Y', i % 64, "", '1');
      for (auto& [n, answer] : answers) {
        if (n == i) a = answer;
      }
      steps.push_back({'\r', a});
    }
    Script(steps);
  }
};

// A receiver that refuses every packet: the sender gives up saying so.
TEST_F(KermitSendScript, EndlessNaksEndWithTooManyErrors) {
  WriteFile(dir_ / "f", TestData(100));
  KermitEngine engine(port_);
  std::vector<std::pair<int, std::string>> naks;
  for (int i = 1; i < 40; ++i) naks.push_back({i, Packet('N', 1, "", '1')});
  AckAll(40, naks);
  EXPECT_EQ(BaseCode(Send(engine, {dir_ / "f"})), ecode::kTooManyErrors);
}

TEST_F(KermitSendScript, FilesArriveExactAtEveryBoundary) {
  // Size 0 gives the shortest batch, S F Z B. At 77 characters a packet, 9000 bytes without long
  // runs need at least 117 D packets, so the sequence numbers wrap past 63.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024},
                           std::size_t{8192}, std::size_t{9000}}) {
    written_.clear();
    std::string data = TestData(size, static_cast<uint32_t>(size));
    // A trailing Ctrl-Z must arrive like any other byte and not be taken for an end-of-file mark.
    if (size > 0) data.back() = '\x1A';
    WriteFile(dir_ / "f.bin", data);
    KermitEngine engine(port_);
    AckAll(2000);
    EXPECT_EQ(Send(engine, {dir_ / "f.bin"}), 0) << size;
    const auto p = Packets(written_, 1);
    EXPECT_EQ(SentData(p), data) << size;
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p[1].type, 'F');
    EXPECT_EQ(p[1].data, "F.BIN") << "only the name part, upper case";
    EXPECT_EQ(p[p.size() - 2].type, 'Z');
    EXPECT_EQ(p.back().type, 'B');
    // The limit is the engine's own 80, although the peer would take 94. SEQ, TYPE and a
    // one-character check leave 77 for data.
    for (const Seen& s : p) EXPECT_LE(s.data.size(), 80u - 2 - 1) << "LEN within MAXL";
  }
}

TEST_F(KermitSendScript, OffersTheCrcAndUsesItWhenAccepted) {
  WriteFile(dir_ / "f", "data");
  KermitEngine engine(port_);
  Script({{'\r', Packet('Y', 0, kPeerInit, '1')},
          {'\r', Packet('Y', 1, "")},
          {'\r', Packet('Y', 2, "")},
          {'\r', Packet('Y', 3, "")},
          {'\r', Packet('Y', 4, "")}});
  EXPECT_EQ(Send(engine, {dir_ / "f"}), 0);
  const auto p = Packets(written_, 3);
  EXPECT_EQ(Types(p), "S0 F1 D2 Z3 B4 ");
  EXPECT_EQ(p[0].data.substr(7, 1), "3");
  // This also proves the three-character check: with a single one LEN would be 7, and reading it
  // as type 3 would leave only "da".
  EXPECT_EQ(p[2].data, "data");
}

TEST_F(KermitSendScript, AnswersOutOfTurn) {
  WriteFile(dir_ / "f", std::string(300, 'q') + TestData(300));
  KermitEngine engine(port_);
  engine.SetPrefixLevel(kermit::PrefixLevel::All);
  // D3 gets a Y for D2 again (dropped, no resend), then its own Y; D4 an
  // N for D4 (resent identically); D5 an N for D6, which counts as its Y.
  std::vector<Step> steps = {{'\r', Packet('Y', 0, kPeerInitType1, '1')},
                             {'\r', Packet('Y', 1, "", '1')},
                             {'\r', Packet('Y', 2, "", '1')},
                             {'\r', Packet('Y', 2, "", '1') + Packet('Y', 3, "", '1')},
                             {'\r', Packet('N', 4, "", '1')},
                             {'\r', Packet('Y', 4, "", '1')},
                             {'\r', Packet('N', 6, "", '1')}};
  for (int seq = 6; seq < 40; ++seq) steps.push_back({'\r', Packet('Y', seq, "", '1')});
  Script(steps);
  EXPECT_EQ(Send(engine, {dir_ / "f"}), 0);
  auto p = Packets(written_, 1);
  std::string types = Types(p);
  EXPECT_EQ(types.substr(0, 24), "S0 F1 D2 D3 D4 D4 D5 D6 ");
  EXPECT_EQ(p[5].data, p[4].data) << "a resent D is byte for byte the same";
  p.erase(p.begin() + 5);
  EXPECT_EQ(SentData(p), ReadFile(dir_ / "f"));
}

TEST_F(KermitSendScript, EightBitPrefixWhenTheReceiverAsksForIt) {
  const std::string data = "&Y\x81\xA6\xFFplain";
  WriteFile(dir_ / "f", data);
  KermitEngine engine(port_);
  AckAll(10, {{0, Packet('Y', 0, "~* @-#&1~  ", '1')}});
  EXPECT_EQ(Send(engine, {dir_ / "f"}), 0);
  const auto p = Packets(written_, 1);
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[2].type, 'D');
  // 0x81 is sent as '&' and then 0x01 as "#A". 0xA6 is '&' with the 8th bit, so its low part needs
  // a '#' as well: "&#&". A plain '&' becomes "#&".
  EXPECT_EQ(p[2].data, "#&Y&#A&#&&#?plain");
}

TEST_F(KermitSendScript, ElevenRetriesEndTheBatchWithOneErrorPacket) {
  WriteFile(dir_ / "f", "data");
  KermitEngine engine(port_);
  AckAll(2);  // Y to S and F, then silence
  EXPECT_EQ(BaseCode(Send(engine, {dir_ / "f"})), ecode::kTimeout);
  const auto p = Packets(written_, 1);
  // Two short waits (one and two seconds, before any answer has set the
  // pace) resend without spending the budget; then eleven of TIME each.
  EXPECT_EQ(Types(p), "S0 F1 D2 D2 D2 D2 D2 D2 D2 D2 D2 D2 D2 D2 D2 E2 ");
}

// The receiver took every file and its Z; a lost answer to B (a peer that
// exits flushing its terminal) is no failure.
TEST_F(KermitSendScript, SilenceAfterTheLastFileIsAcknowledgedCompletes) {
  WriteFile(dir_ / "f", "data");
  KermitEngine engine(port_);
  AckAll(4);  // S, F, D, Z
  EXPECT_EQ(Send(engine, {dir_ / "f"}), 0);
  EXPECT_EQ(Types(Packets(written_, 1)), "S0 F1 D2 Z3 B4 B4 ");
}

// A boot loader's receiver (U-Boot's loadb): a short Send-Init answer
// without block check or repeat fields, so type 1 and no repeat counts.
TEST_F(KermitSendScript, BootLoaderReceiverWithAShortAnswer) {
  // The zeros are a run the engine would want to compress. Without repeat counts each takes two
  // characters, "#@", so they alone fill about 79 D packets.
  const std::string data = std::string(3000, '\0') + TestData(5000);
  WriteFile(dir_ / "u-boot.bin", data);
  KermitParams params = DefaultKermitParams;
  params.Chkt = '3';
  KermitEngine engine(port_, params, DefaultOptions);
  AckAll(200, {{0, Packet('Y', 0, "~* @-#N", '1')}});
  EXPECT_EQ(Send(engine, {dir_ / "u-boot.bin"}), 0);
  const auto p = Packets(written_, 1);
  std::string out;
  for (const Seen& s : p) {
    if (s.type != 'D') continue;
    uint8_t buf[kermit::kDecodedCapacity];
    std::size_t n = 0;
    // With no repeat prefix a '~' decodes as itself, so a run the engine compressed by mistake
    // would show up as wrong bytes.
    ASSERT_TRUE(kermit::DecodeField({'#', 0, 0}, reinterpret_cast<const uint8_t*>(s.data.data()), s.data.size(),
                                    buf, sizeof buf, n));
    out.append(reinterpret_cast<char*>(buf), n);
  }
  EXPECT_EQ(out, data) << "decoded without repeat counts";
}

TEST_F(KermitSendScript, UnreadableFileIsNotAnnounced) {
  KermitEngine engine(port_);
  AckAll(3);
  EXPECT_NE(Send(engine, {dir_ / "missing"}), 0);
  const auto p = Packets(written_, 1);
  // The receiver has already answered the S, so it has to be told with an E that no file will
  // come.
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0].type, 'S');
  EXPECT_EQ(p.back().type, 'E');
}

// Our S goes again after its answer was lost, and the receiver, past the
// exchange, ends it with an E in the check it agreed (as G-Kermit does while
// streaming): its words end the transfer at once, and nothing follows it.
TEST_F(KermitSendScript, AnErrorInTheAgreedCheckEndsTheExchange) {
  WriteFile(dir_ / "f", TestData(100));
  for (const char chkt : {'3', '2'}) {
    written_.clear();
    KermitEngine engine(port_);
    Script({{'\r', ""}, {'\r', Packet('E', 1, "Transmission error while streaming", chkt)}});
    EXPECT_EQ(BaseCode(Send(engine, {dir_ / "f"})), ecode::kCancelRequested) << chkt;
    EXPECT_EQ(engine.RemoteMessage, "Transmission error while streaming") << chkt;
    EXPECT_EQ(Types(Packets(written_, 1)), "S0 S0 ") << chkt;
  }
}

}  // namespace
}  // namespace talvern
