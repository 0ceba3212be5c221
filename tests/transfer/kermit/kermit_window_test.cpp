// Long packets, sliding windows, attribute packets and streaming against
// scripted peers on a virtual clock: packets lost, damaged and answered out
// of order, a file refused by its attributes, a stream that breaks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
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

constexpr char kChkt = '1';

// A packet as a peer puts it on the line, normal or extended by its length.
std::string Packet(char type, int seq, const std::string& data, char chkt = kChkt) {
  std::vector<uint8_t> out(data.size() + 16);
  const std::size_t n = kermit::BuildPacket(static_cast<uint8_t>(type), static_cast<uint8_t>(seq),
                                            reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                            static_cast<uint8_t>(chkt), out.data());
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)) + "\r";
}

struct Seen {
  char type;
  int seq;
  std::string data;  // as on the line
  std::size_t wire_length;
};

// One packet of ours from its mark to its EOL; false when it is not whole.
bool Parse(const std::string& wire, Seen& p) {
  if (wire.size() < 5 || wire[0] != '\x01') return false;
  const auto len = static_cast<uint8_t>(wire[1]) - 32u;
  const std::size_t check = 1;  // every peer here asks for block check 1
  p.type = wire[3];
  p.seq = static_cast<uint8_t>(wire[2]) - 32;
  p.wire_length = wire.size();
  if (len == 0) {
    const std::size_t lenx = (static_cast<uint8_t>(wire[4]) - 32u) * 95 + (static_cast<uint8_t>(wire[5]) - 32u);
    if (wire.size() < 7 + lenx) return false;
    p.data = wire.substr(7, lenx - check);
  } else {
    if (wire.size() < 2 + len) return false;
    p.data = wire.substr(4, len - 2 - check);
  }
  return true;
}

std::string Decoded(const std::string& field, uint8_t rept = '~') {
  std::vector<uint8_t> buf(kermit::kDecodedCapacity);
  std::size_t n = 0;
  EXPECT_TRUE(kermit::DecodeField({'#', 0, rept}, reinterpret_cast<const uint8_t*>(field.data()), field.size(),
                                  buf.data(), buf.size(), n));
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// Send-Inits of peers: MAXL 94, block check 1, repeat counts, then CAPAS,
// WINDO, MAXLX1, MAXLX2.
const std::string kWindow31Long9024 = "~* @-#Y1~&?~~";  // long packets and windows
const std::string kLongNoWindow = "~* @-#Y1~\"!J*";    // long packets (4000), no window
const std::string kAllWithAttributes = "~* @-#Y1~.?~~";
// Windows, long packets and a WHATAMI that streams (after CHKPNT, CHKINT).
const std::string kStreams = "~* @-#Y1~.?~~0___J";

// A peer that answers every whole packet the engine writes with what
// `answer` returns (the packet and how often that SEQ and type came).
class KermitPeer : public ::testing::Test {
 protected:
  using Answer = std::function<std::string(const Seen&, int nth)>;
  void SetUp() override {
    port_.OnWrite([this](uint8_t c) {
      if (c == '\x01') line_.clear();
      line_.push_back(static_cast<char>(c));
      Seen p;
      if (c != '\r' || !Parse(line_, p)) return;
      line_.clear();
      sent_.push_back(p);
      const int nth = ++count_[std::string(1, p.type) + std::to_string(p.seq)];
      if (answer_) {
        const std::string a = answer_(p, nth);
        if (!a.empty()) port_.Feed(a);
      }
    });
  }
  ErrorCode Send(KermitEngine& engine, const std::string& path) {
    bool given = false;
    engine.NextNameFunc = [&](TransferProtocol&, std::string& name) {
      LastStatus = 0;
      if (given) {
        LastStatus = ecode::kNoMatchingFiles;
        return false;
      }
      given = true;
      name = path;
      return true;
    };
    engine.SendFiles();
    return LastStatus;
  }
  // The data of the D packets, each SEQ once (no test here sends 64).
  std::string SentData() const {
    std::string out;
    std::map<int, bool> seen;
    for (const Seen& p : sent_) {
      if (p.type != 'D' || seen[p.seq]) continue;
      seen[p.seq] = true;
      out += Decoded(p.data);
    }
    return out;
  }
  // The same, one packet at a time: a packet sent again follows itself.
  std::string SentDataStopAndWait() const {
    std::string out;
    int last = -1;
    for (const Seen& p : sent_) {
      if (p.type != 'D' || p.seq == last) continue;
      last = p.seq;
      out += Decoded(p.data);
    }
    return out;
  }
  std::string Sequence(char type) const {
    std::string s;
    for (const Seen& p : sent_) {
      if (p.type == type) s += std::to_string(p.seq) + " ";
    }
    return s;
  }

  platform::VirtualTickSource clock_;
  platform::ScopedTickSource scoped_{clock_};
  testing::MemoryPort port_{65535};
  TempDir dir_;
  Answer answer_;
  std::string line_;
  std::vector<Seen> sent_;
  std::map<std::string, int> count_;
};

// The first 31 data packets go out before any answer; the answers then come
// in reverse order. Every packet once, at most 9024 characters each.
TEST_F(KermitPeer, AWindowOf31LongPacketsWithAnswersOutOfOrder) {
  const std::string data = TestData(400000, 7);
  WriteFile(dir_ / "f", data);
  std::vector<int> held;
  bool released = false;
  answer_ = [&](const Seen& p, int) -> std::string {
    if (p.type == 'S') return Packet('Y', 0, kWindow31Long9024);
    if (p.type != 'D' || released) return Packet('Y', p.seq, "");
    held.push_back(p.seq);
    if (held.size() < 31) return "";
    released = true;
    std::string all;
    for (auto it = held.rbegin(); it != held.rend(); ++it) all += Packet('Y', *it, "");
    return all;
  };
  KermitEngine engine(port_);
  EXPECT_EQ(Send(engine, dir_ / "f"), 0);
  EXPECT_EQ(engine.Agreed().window, 31);
  EXPECT_TRUE(engine.Agreed().long_packets);
  EXPECT_EQ(SentData(), data);
  int data_packets = 0;
  for (const Seen& p : sent_) {
    if (p.type != 'D') continue;
    ++data_packets;
    EXPECT_LE(p.wire_length, 9024u + 8) << "D" << p.seq;
    EXPECT_EQ(count_["D" + std::to_string(p.seq)], 1) << "D" << p.seq << " went again";
  }
  EXPECT_GT(data_packets, 31);
  // The 31 before any answer: SEQ 2 (after S and F) to 32, in order.
  std::string first;
  for (int s = 2; s <= 32; ++s) first += std::to_string(s) + " ";
  EXPECT_EQ(Sequence('D').substr(0, first.size()), first);
}

// One packet lost (the receiver asks for it when the next comes), one
// damaged (NAKed): only those two go again, once each.
TEST_F(KermitPeer, OnlyTheLostAndTheDamagedPacketGoAgain) {
  const std::string data = TestData(120000, 8);
  WriteFile(dir_ / "f", data);
  answer_ = [&](const Seen& p, int nth) -> std::string {
    if (p.type == 'S') return Packet('Y', 0, kWindow31Long9024);
    if (p.type == 'D' && p.seq == 4 && nth == 1) return "";  // lost
    if (p.type == 'D' && p.seq == 5 && nth == 1) return Packet('N', 4, "") + Packet('Y', 5, "");
    if (p.type == 'D' && p.seq == 7 && nth == 1) return Packet('N', 7, "");  // damaged
    return Packet('Y', p.seq, "");
  };
  KermitEngine engine(port_);
  EXPECT_EQ(Send(engine, dir_ / "f"), 0);
  EXPECT_EQ(SentData(), data);
  for (const auto& [key, n] : count_) {
    if (key[0] != 'D') continue;
    EXPECT_EQ(n, key == "D4" || key == "D7" ? 2 : 1) << key;
  }
  // A packet sent again is byte for byte the first.
  std::vector<std::string> d4;
  for (const Seen& p : sent_) {
    if (p.type == 'D' && p.seq == 4) d4.push_back(p.data);
  }
  ASSERT_EQ(d4.size(), 2u);
  EXPECT_EQ(d4[0], d4[1]);
}

// Long packets without a window: one packet in flight, so a lost answer
// brings the same packet again before the next one.
TEST_F(KermitPeer, LongPacketsWithoutAWindowAreStopAndWait) {
  const std::string data = TestData(30000, 9);
  WriteFile(dir_ / "f", data);
  answer_ = [&](const Seen& p, int nth) -> std::string {
    if (p.type == 'S') return Packet('Y', 0, kLongNoWindow);
    if (p.type == 'D' && p.seq == 3 && nth == 1) return "";
    return Packet('Y', p.seq, "");
  };
  KermitEngine engine(port_);
  EXPECT_EQ(Send(engine, dir_ / "f"), 0);
  EXPECT_EQ(engine.Agreed().window, 1);
  EXPECT_EQ(engine.Agreed().max_len, 4000);
  EXPECT_EQ(SentDataStopAndWait(), data);
  EXPECT_EQ(Sequence('D').substr(0, 10), "2 3 3 4 5 ");
  for (const Seen& p : sent_) {
    if (p.type == 'D') {
      EXPECT_LE(p.wire_length, 4000u) << p.seq;
    }
  }
  EXPECT_GT(sent_[3].wire_length, 3000u) << "long packets in use";
}

// Retries count per packet: a lossy line that loses one answer in three
// over a long file still gets through.
TEST_F(KermitPeer, RetriesAreCountedPerPacketNotPerBatch) {
  const std::string data = TestData(60000, 10);
  WriteFile(dir_ / "f", data);
  answer_ = [&](const Seen& p, int nth) -> std::string {
    if (p.type == 'S') return Packet('Y', 0, "^* @-#Y1~");  // basic Kermit, 62-character packets
    if (p.type == 'D' && nth == 1 && p.seq % 3 == 0) return "";
    return Packet('Y', p.seq, "");
  };
  KermitEngine engine(port_);
  EXPECT_EQ(Send(engine, dir_ / "f"), 0);
  int resent = 0;
  for (const auto& [key, n] : count_) resent += key[0] == 'D' ? n - 1 : 0;
  EXPECT_GT(resent, 11);
  EXPECT_EQ(SentDataStopAndWait(), data);
}

// --- Receiving -----------------------------------------------------------------

class KermitReceive : public KermitPeer {
 protected:
  ErrorCode Receive(KermitEngine& engine) {
    engine.SetReceiveDir(dir_.path());
    engine.ReceiveFiles();
    return LastStatus;
  }
  std::string Answers() const {
    std::string s;
    for (const Seen& p : sent_) s += p.type + std::to_string(p.seq) + " ";
    return s;
  }
  static std::string Encoded(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
      uint8_t unit[kermit::kMaxUnit];
      const std::size_t n = kermit::EncodeUnit({'#', 0, '~'}, static_cast<uint8_t>(c), 1, unit);
      out.append(reinterpret_cast<char*>(unit), n);
    }
    return out;
  }
};

// A windowed sender's packets out of order, one lost and sent again, one
// damaged: the file comes out in order, every D answered once as it came.
TEST_F(KermitReceive, AWindowOutOfOrderIsWrittenInOrder) {
  std::vector<std::string> parts;
  for (int i = 0; i < 5; ++i) parts.push_back(TestData(5000, static_cast<uint32_t>(20 + i)));
  std::string bad = Packet('D', 6, Encoded(parts[3]));
  bad[bad.size() - 2] ^= 1;
  port_.Feed(Packet('S', 0, kWindow31Long9024));
  port_.Feed(Packet('F', 1, "w.bin"));
  port_.Feed(Packet('D', 2, Encoded(parts[0])));
  port_.Feed(Packet('D', 4, Encoded(parts[2])));  // 3 is late
  port_.Feed(Packet('D', 3, Encoded(parts[1])));
  port_.Feed(bad);
  port_.Feed(Packet('D', 6, Encoded(parts[4])));  // 5 is still to come
  port_.Feed(Packet('D', 5, Encoded(parts[3])));
  port_.Feed(Packet('Z', 7, ""));
  port_.Feed(Packet('B', 8, ""));
  KermitEngine engine(port_);
  EXPECT_EQ(Receive(engine), 0);
  // D2 to D6 carry parts 0 to 4.
  const std::string all = parts[0] + parts[1] + parts[2] + parts[3] + parts[4];
  EXPECT_EQ(ReadFile(dir_ / "w.bin"), all);
  EXPECT_EQ(Answers(), "Y0 Y1 Y2 Y4 N3 Y3 N5 Y6 Y5 Y7 Y8 ");
}

// A line that damages half the long packets: the missing packet's copies
// keep arriving damaged between new ones. New packets are progress, so the
// damaged copies do not add up to the retry budget.
TEST_F(KermitReceive, DamagedCopiesBetweenNewPacketsSpendNoBudget) {
  std::vector<std::string> parts;
  for (int i = 0; i < 16; ++i) parts.push_back(TestData(1000, static_cast<uint32_t>(60 + i)));
  port_.Feed(Packet('S', 0, kWindow31Long9024));
  port_.Feed(Packet('F', 1, "d.bin"));
  std::string bad = Packet('D', 2, Encoded(parts[0]));
  bad[bad.size() - 2] ^= 1;
  for (int i = 1; i < 16; ++i) {
    port_.Feed(bad);
    port_.Feed(Packet('D', 2 + i, Encoded(parts[i])));
  }
  port_.Feed(Packet('D', 2, Encoded(parts[0])));
  port_.Feed(Packet('Z', 18, ""));
  port_.Feed(Packet('B', 19, ""));
  KermitEngine engine(port_);
  EXPECT_EQ(Receive(engine), 0);
  std::string all;
  for (const std::string& part : parts) all += part;
  EXPECT_TRUE(ReadFile(dir_ / "d.bin") == all) << Answers();
}

// An A packet: the length is the progress window's total before any data,
// the date is the file's; a length the disk cannot take is refused with
// "N", the sender's discarding Z is answered and the batch goes on.
TEST_F(KermitReceive, AttributesGiveTheTotalAndTheDateOrRefuseTheFile) {
  const std::string data = TestData(3000, 30);
  port_.Feed(Packet('S', 0, kAllWithAttributes));
  port_.Feed(Packet('F', 1, "big.bin"));
  port_.Feed(Packet('A', 2, "1/999999999999999!+99999999999"));
  port_.Feed(Packet('Z', 3, "D"));
  port_.Feed(Packet('F', 4, "dated.bin"));
  // 2021-03-04 05:06:08 UTC; type binary.
  port_.Feed(Packet('A', 5, "\"\"B8#1" + std::string("20210304 05:06:08") + "1$3000"));
  port_.Feed(Packet('D', 6, Encoded(data)));
  port_.Feed(Packet('Z', 7, ""));
  port_.Feed(Packet('B', 8, ""));
  KermitEngine engine(port_);
  int64_t total_before_data = -1;
  engine.InstallProgressProc([&](TransferProtocol& p, bool, bool) {
    if (p.PathName.find("dated.bin") != std::string::npos && p.BytesSoFar == 0 && p.FileSize > 0) {
      total_before_data = p.FileSize;
    }
  });
  std::vector<LogCode> log;
  engine.InstallLogProc([&](TransferProtocol&, LogCode c) { log.push_back(c); });
  EXPECT_EQ(Receive(engine), 0);
  EXPECT_FALSE(testing::FileExists(dir_ / "big.bin")) << "a refused file leaves nothing";
  EXPECT_EQ(ReadFile(dir_ / "dated.bin"), data);
  EXPECT_EQ(total_before_data, 3000);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "dated.bin").c_str(), &st), 0);
  EXPECT_NEAR(static_cast<double>(st.st_mtime), 1614834368.0, 2.0);
  ASSERT_GE(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].type, 'Y');
  EXPECT_EQ(sent_[2].data.substr(0, 1), "N") << "the A of big.bin is refused";
  EXPECT_NE(std::find(log.begin(), log.end(), LogCode::ReceiveSkipped), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), LogCode::FileReceived), log.end());
}

// Our A packet carries the length, the date and the mode; a receiver that
// refuses it gets a discarding Z and the next file follows.
TEST_F(KermitPeer, OurAttributesAndARefusal) {
  WriteFile(dir_ / "f", TestData(5000, 31));
  ::chmod((dir_ / "f").c_str(), 0640);
  std::string attributes;
  answer_ = [&](const Seen& p, int) -> std::string {
    if (p.type == 'S') return Packet('Y', 0, kAllWithAttributes);
    if (p.type == 'A') {
      attributes = p.data;
      return Packet('Y', p.seq, "N1");
    }
    return Packet('Y', p.seq, "");
  };
  KermitEngine engine(port_);
  std::vector<LogCode> log;
  engine.InstallLogProc([&](TransferProtocol&, LogCode c) { log.push_back(c); });
  EXPECT_EQ(Send(engine, dir_ / "f"), 0);
  EXPECT_NE(attributes.find("1$5000"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find(",#640"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("#1"), std::string::npos) << attributes;
  std::string types;
  for (const Seen& p : sent_) types += p.type;
  EXPECT_EQ(types, "SFAZB") << "no data for a refused file";
  EXPECT_EQ(sent_[3].data, "D");
  EXPECT_NE(std::find(log.begin(), log.end(), LogCode::FileSkippedByReceiver), log.end());
}

// --- Streaming -----------------------------------------------------------------

// D packets back to back, none answered, SEQ wrapping past 63: every packet
// once, in order, and the file whole. Where either side does not stream,
// the window answers every packet.
TEST_F(KermitPeer, StreamingSendsEveryPacketOnceWithoutAnswers) {
  const std::string data = TestData(700000, 40);
  WriteFile(dir_ / "f", data);
  struct Case {
    bool ours;
    std::string theirs;
    bool streams;
  } cases[] = {{true, kStreams, true}, {false, kStreams, false}, {true, kAllWithAttributes, false}};
  for (const Case& c : cases) {
    sent_.clear();
    count_.clear();
    answer_ = [&](const Seen& p, int) -> std::string {
      if (p.type == 'S') return Packet('Y', 0, c.theirs);
      if (p.type == 'D' && c.streams) return "";
      return Packet('Y', p.seq, "");
    };
    KermitEngine engine(port_);
    engine.SetStreaming(c.ours);
    EXPECT_EQ(Send(engine, dir_ / "f"), 0) << c.theirs;
    EXPECT_EQ(engine.Agreed().streaming, c.streams) << c.theirs;
    std::string all;
    int expected_seq = 3;
    for (const Seen& p : sent_) {
      if (p.type != 'D') continue;
      EXPECT_EQ(p.seq, expected_seq % 64) << "a packet went again";
      ++expected_seq;
      all += Decoded(p.data);
    }
    EXPECT_GT(expected_seq, 64 + 3) << "the SEQ wrapped";
    EXPECT_TRUE(all == data);
  }
}

// What a streaming receiver says mid-stream: a NAK of a packet sent, or its
// E, ends the transfer (nothing is sent again), with no Z for a file that
// did not arrive whole; a NAK of the packet not yet sent is a receiver that
// waited, and stray bytes are no packet: the stream goes on.
TEST_F(KermitPeer, AStreamEndsAtTheReceiversNakOrError) {
  const std::string data = TestData(200000, 41);
  WriteFile(dir_ / "f", data);
  struct Case {
    std::string reply_to_d6;  // %N: the SEQ of the packet after
    bool fails;
  } cases[] = {{"N4", true}, {"E", true}, {"N%N", false}, {"noise", false}};
  for (const Case& c : cases) {
    sent_.clear();
    count_.clear();
    answer_ = [&](const Seen& p, int nth) -> std::string {
      if (p.type == 'S') return Packet('Y', 0, kStreams);
      if (p.type == 'D' && p.seq == 6 && nth == 1) {
        if (c.reply_to_d6 == "E") return Packet('E', 6, "Disk full");
        if (c.reply_to_d6 == "N4") return Packet('N', 4, "");
        if (c.reply_to_d6 == "noise") return "stray text\r\n";
        return Packet('N', 7, "");
      }
      if (p.type == 'D') return "";
      return Packet('Y', p.seq, "");
    };
    KermitEngine engine(port_);
    engine.SetStreaming(true);
    const ErrorCode result = Send(engine, dir_ / "f");
    EXPECT_EQ(result != 0, c.fails) << c.reply_to_d6;
    std::string types;
    for (const Seen& p : sent_) {
      if (p.type != 'D') types += p.type;
    }
    if (!c.fails) {
      EXPECT_EQ(types, "SFAZB");
      continue;
    }
    EXPECT_EQ(types.find('Z'), std::string::npos) << c.reply_to_d6;
    EXPECT_EQ(count_["D4"], 1) << "nothing is sent again";
    // A NAK is answered with our E; the peer's own E is not.
    EXPECT_EQ(types.back() == 'E', c.reply_to_d6 != "E") << types;
    if (c.reply_to_d6 == "E") {
      EXPECT_EQ(engine.RemoteMessage, "Disk full");
    }
  }
}

class KermitStreamReceive : public KermitReceive {
 protected:
  // Feeds a stream of `n` D packets of 300 bytes from SEQ 3 after S, F and
  // A; `shape` may change each packet's wire form (or drop it with "").
  std::string FeedStream(int n, const std::function<std::string(int seq, std::string packet)>& shape = nullptr,
                         bool ends = true) {
    port_.Feed(Packet('S', 0, kStreams));
    port_.Feed(Packet('F', 1, "s.bin"));
    const std::string length = std::to_string(n * 300);
    port_.Feed(Packet('A', 2, "1" + std::string(1, static_cast<char>(32 + length.size())) + length));
    std::string data;
    for (int i = 0; i < n; ++i) {
      const std::string part = TestData(300, static_cast<uint32_t>(50 + i));
      data += part;
      std::string packet = Packet('D', (3 + i) % 64, Encoded(part));
      if (shape) packet = shape((3 + i) % 64, packet);
      port_.Feed(packet);
    }
    if (!ends) return data;
    port_.Feed(Packet('Z', (3 + n) % 64, ""));
    port_.Feed(Packet('B', (4 + n) % 64, ""));
    return data;
  }
  ErrorCode ReceiveStreaming(KermitEngine& engine) {
    engine.SetStreaming(true);
    engine.InstallLogProc([&](TransferProtocol&, LogCode c) { log_.push_back(c); });
    return Receive(engine);
  }
  bool Logged(LogCode code) const { return std::find(log_.begin(), log_.end(), code) != log_.end(); }
  std::vector<LogCode> log_;
};

// Seventy D packets, SEQ wrapping: only S, F, A, Z and B are answered, and
// our answer to S says we stream.
TEST_F(KermitStreamReceive, AStreamIsWrittenWithoutAnswers) {
  const std::string data = FeedStream(70);
  KermitEngine engine(port_);
  EXPECT_EQ(ReceiveStreaming(engine), 0);
  EXPECT_TRUE(engine.Agreed().streaming);
  EXPECT_TRUE(ReadFile(dir_ / "s.bin") == data);
  EXPECT_EQ(Answers(), "Y0 Y1 Y2 Y9 Y10 ");
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_[0].data.substr(sent_[0].data.size() - 5), "0___J");
}

// A damaged packet or one missing from the stream ends the transfer with
// our E: no file is reported received and the rest is not taken in. A
// stream that falls silent is waited out without a NAK (one would end a
// stream still on its way) until the retries run out. A packet sent again
// is a sender that waits for answers after all: it gets them from then on.
TEST_F(KermitStreamReceive, ADamagedOrMissingPacketEndsTheStream) {
  struct Case {
    const char* what;
    std::function<std::string(int, std::string)> shape;
    bool fails;
    bool ends = true;
  } cases[] = {
      {"silent", nullptr, true, false},
      {"damaged",
       [](int seq, std::string p) {
         if (seq == 8) p[p.size() - 2] ^= 1;
         return p;
       },
       true},
      {"missing", [](int seq, std::string p) { return seq == 8 ? std::string() : p; }, true},
      {"sent again", [](int seq, std::string p) { return seq == 8 ? p + p : p; }, false},
  };
  for (const Case& c : cases) {
    sent_.clear();
    log_.clear();
    std::remove((dir_ / "s.bin").c_str());
    const std::string data = FeedStream(10, c.shape, c.ends);
    KermitEngine engine(port_);
    const ErrorCode result = ReceiveStreaming(engine);
    if (!c.ends) {
      EXPECT_EQ(Answers(), "Y0 Y1 Y2 E13 ") << "no NAK while the stream is silent";
      EXPECT_EQ(BaseCode(result), ecode::kTimeout);
      continue;
    }
    EXPECT_EQ(result != 0, c.fails) << c.what;
    EXPECT_EQ(Logged(LogCode::FileReceived), !c.fails) << c.what;
    if (c.fails) {
      ASSERT_FALSE(sent_.empty());
      EXPECT_EQ(sent_.back().type, 'E') << c.what << ": " << Answers();
      EXPECT_EQ(Decoded(sent_.back().data), "Transmission error while streaming");
      EXPECT_FALSE(ReadFile(dir_ / "s.bin") == data) << c.what;
      port_.ClearInput();
    } else {
      EXPECT_TRUE(ReadFile(dir_ / "s.bin") == data);
      EXPECT_EQ(Answers(), "Y0 Y1 Y2 Y8 Y9 Y10 Y11 Y12 Y13 Y14 ") << "answers from the packet sent again on";
    }
  }
}

}  // namespace
}  // namespace talvern
