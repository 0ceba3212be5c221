// Kermit batches between talvern-xfer and C-Kermit / G-Kermit, each peer on
// a pty as a remote shell gives it: through our exec: line and through a
// socat pty bridge, both directions, compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "transfer/interop_support.h"

namespace talvern {
namespace {

using namespace testing;

struct BatchFile {
  std::string name;
  std::string data;
};

std::vector<BatchFile> Batch(bool large) {
  std::vector<BatchFile> files = {{"empty", ""},
                                  {"one", "x"},
                                  {"b75", TestData(75, 75)},
                                  {"b76", TestData(76, 76)},
                                  {"b77", TestData(77, 77)},
                                  {"b8192", TestData(8192, 8192)},
                                  {"ctrlz", TestData(5000, 9) + "\x1A"},
                                  {"zeros", std::string(20000, '\0')},
                                  {"aaaa", std::string(20000, 'A')},
                                  {"allbytes", TestData(256 * 40, 3)}};
  if (large) {
    files.push_back({"mib", TestData(1 << 20, 11)});
    files.push_back({"big3m", TestData(3 << 20, 12)});
  }
  return files;
}

std::string Names(const std::vector<BatchFile>& files) {
  std::string s;
  for (const BatchFile& f : files) s += " " + f.name;
  return s;
}

// Kermit receivers change the case of a name; compare names without it.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string(), want = name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == want) return e.path().string();
  }
  return dir + "/" + name + " (missing)";
}

void ExpectBatch(const std::string& dir, const std::vector<BatchFile>& files, const std::string& what) {
  for (const BatchFile& f : files) {
    const std::string got = ReadFile(FindNoCase(dir, f.name));
    EXPECT_TRUE(got == f.data) << what << ": " << f.name << " differs (" << got.size() << " of " << f.data.size()
                               << " bytes)";
  }
}

struct PeerRun {
  int status = -1;
  std::string log;
};

int Shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

enum class Line { Exec, Bridge };

// talvern-xfer in `ours_dir` with `ours` (its verb and options), the peer
// in `peer_dir`; the peer on our exec: line or both on a socat pty pair.
PeerRun Transfer(const TempDir& tmp, Line line, const std::string& ours_dir, const std::string& ours,
             const std::string& peer_dir, const std::string& peer, int timeout_s = 150) {
  const std::string log = tmp / "us.log";
  const std::string peer_cmd = "cd " + Quote(peer_dir) + " && exec " + peer + " 2>>" + Quote(tmp / "peer.log");
  std::string cmd;
  if (line == Line::Exec) {
    cmd = "cd " + Quote(ours_dir) + " && timeout " + std::to_string(timeout_s) + " " + Quote(Binary("talvern-xfer")) +
          " " + ours + " --line " + Quote("exec:" + peer_cmd) + " 2>>" + Quote(log) + " </dev/null";
  } else {
    const std::string us = "cd " + Quote(ours_dir) + " && exec " + Quote(Binary("talvern-xfer")) + " " + ours +
                           " 2>>" + Quote(log);
    auto side = [](const std::string& c) { return "SYSTEM:" + Quote(c) + ",pty,raw,echo=0,setsid,ctty"; };
    // socat ends when the first side ends; talvern-xfer is that side.
    cmd = "timeout " + std::to_string(timeout_s) + " socat -T 10 " + Quote(side(us)) + " " + Quote(side(peer_cmd)) +
          " 2>>" + Quote(tmp / "socat.log") + " </dev/null";
  }
  PeerRun r;
  r.status = Shell(cmd);
  r.log = ReadFile(log) + ReadFile(tmp / "peer.log") + ReadFile(tmp / "socat.log");
  return r;
}

class KermitInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVERN_REQUIRE_PROGRAMS("kermit", "gkermit");
  }
  void Write(const std::string& dir, const std::vector<BatchFile>& files) {
    for (const BatchFile& f : files) WriteFile(dir + "/" + f.name, f.data);
  }
  // One batch each way with `sender` / `receiver` commands of the peer.
  void BothWays(Line line, const std::string& sender, const std::string& receiver, bool large) {
    const auto files = Batch(large);
    {
      TempDir tmp;
      const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
      Write(out, files);
      const PeerRun r = Transfer(tmp, line, out, "send -p kermit" + Names(files), in, receiver);
      EXPECT_EQ(r.status, 0) << receiver << "\n" << r.log;
      EXPECT_NE(r.log.find("Upload complete"), std::string::npos) << r.log;
      ExpectBatch(in, files, "to " + receiver);
    }
    {
      TempDir tmp;
      const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
      Write(out, files);
      const PeerRun r = Transfer(tmp, line, in, "receive -p kermit --dir .", out, sender + Names(files));
      EXPECT_EQ(r.status, 0) << sender << "\n" << r.log;
      EXPECT_NE(r.log.find("Download complete"), std::string::npos) << r.log;
      ExpectBatch(in, files, "from " + sender);
    }
  }
};

TEST_F(KermitInterop, CKermitOnOurExecLine) { BothWays(Line::Exec, "kermit -Y -i -s", "kermit -Y -i -r", true); }
TEST_F(KermitInterop, GKermitOnOurExecLine) { BothWays(Line::Exec, "gkermit -i -s", "gkermit -i -r", false); }
TEST_F(KermitInterop, CKermitThroughAPtyBridge) { BothWays(Line::Bridge, "kermit -Y -i -s", "kermit -Y -i -r", false); }
TEST_F(KermitInterop, GKermitThroughAPtyBridge) { BothWays(Line::Bridge, "gkermit -i -s", "gkermit -i -r", false); }

// Space parity: 7-bit characters only, so 8th-bit prefixes both ways; the
// data holds the prefix characters themselves.
TEST_F(KermitInterop, SpaceParityUsesEighthBitPrefixes) {
  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  data += std::string(50, '&') + "YY&Y#~" + TestData(20000, 5);
  const std::vector<BatchFile> files = {{"parity.bin", data}};
  for (const char* peer : {"gkermit -i -p s", "kermit -Y -i -p s"}) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    Write(out, files);
    const std::string p = peer;
    PeerRun r = Transfer(tmp, Line::Exec, out, "send -p kermit parity.bin", in, p + " -r");
    EXPECT_EQ(r.status, 0) << peer << "\n" << r.log;
    ExpectBatch(in, files, std::string("to ") + peer);
    TempDir tmp2;
    const std::string in2 = Make(tmp2, "in");
    r = Transfer(tmp2, Line::Exec, in2, "receive -p kermit --dir .", out, p + " -s parity.bin");
    EXPECT_EQ(r.status, 0) << peer << "\n" << r.log;
    ExpectBatch(in2, files, std::string("from ") + peer);
  }
}

// C-Kermit's block checks: 1, 2 and 3 are used as offered; 4 is answered
// with 1, which C-Kermit then uses.
TEST_F(KermitInterop, CKermitBlockChecks) {
  const std::vector<BatchFile> files = {{"bc.bin", TestData(30000, 7)}};
  for (const char* type : {"1", "2", "3", "4"}) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    Write(out, files);
    const std::string peer = std::string("kermit -Y -C ") +
                             Quote(std::string("set block-check ") + type + ", set file type binary, send bc.bin, exit");
    const PeerRun r = Transfer(tmp, Line::Exec, in, "receive -p kermit --dir .", out, peer);
    EXPECT_EQ(r.status, 0) << "block check " << type << "\n" << r.log;
    ExpectBatch(in, files, std::string("block check ") + type);
  }
}

// Sizes at the packet boundaries (94 and 9024 characters), every byte value,
// names in mixed case, all dated 2021-03-04 05:06:08 UTC.
constexpr time_t kDate = 1614834368;

std::vector<BatchFile> EdgeBatch() {
  std::string all;
  for (int k = 0; k < 64; ++k) {
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  }
  return {{"Empty.Txt", ""},
          {"one", "y"},
          {"Edge94.bin", TestData(94, 94)},
          {"Edge95.bin", TestData(95, 95)},
          {"Edge9024.bin", TestData(9024, 9024)},
          {"Edge9025.bin", TestData(9025, 9025)},
          {"AllBytes.Dat", all},
          {"MiB.bin", TestData(1 << 20, 20)}};
}

void ExpectDates(const std::string& dir, const std::vector<BatchFile>& files, const std::string& what) {
  for (const BatchFile& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat(FindNoCase(dir, f.name).c_str(), &st), 0) << what << ": " << f.name;
    EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(kDate), 2.0) << what << ": " << f.name;
  }
}

// One peer set-up both ways on our exec: line: `receiver` and `sender`
// (which gets the names) run the peer, `ours` is added to our command.
void SetUpBothWays(const std::string& receiver, const std::string& sender, const std::string& ours, bool dates) {
  const auto files = EdgeBatch();
  auto write = [&](const std::string& dir) {
    for (const BatchFile& f : files) {
      WriteFile(dir + "/" + f.name, f.data);
      const utimbuf t{kDate, kDate};
      ::utime((dir + "/" + f.name).c_str(), &t);
    }
  };
  {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    write(out);
    const PeerRun r = Transfer(tmp, Line::Exec, out, "send -p kermit " + ours + Names(files), in, receiver, 120);
    EXPECT_EQ(r.status, 0) << receiver << "\n" << r.log;
    ExpectBatch(in, files, "to " + receiver);
    if (dates) ExpectDates(in, files, "to " + receiver);
  }
  {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    write(out);
    std::string cmd = sender;
    const std::size_t at = cmd.find("NAMES");
    if (at != std::string::npos) {
      cmd.replace(at, 5, Names(files).substr(1));
    } else {
      cmd += Names(files);
    }
    const PeerRun r = Transfer(tmp, Line::Exec, in, "receive -p kermit --dir . " + ours, out, cmd, 120);
    EXPECT_EQ(r.status, 0) << sender << "\n" << r.log;
    ExpectBatch(in, files, "from " + sender);
    if (dates) ExpectDates(in, files, "from " + sender);
  }
}

std::string CKermit(const std::string& settings, const std::string& action) {
  return "kermit -Y -C " + Quote(settings + ", set file type binary, " + action + ", exit");
}

TEST_F(KermitInterop, CKermitDefaultsKeepDates) {
  SetUpBothWays("kermit -Y -i -r", "kermit -Y -i -s", "", true);
}
TEST_F(KermitInterop, CKermitWindowOfOne) {
  SetUpBothWays(CKermit("set window 1", "receive"), CKermit("set window 1", "msend NAMES"), "", true);
}
TEST_F(KermitInterop, CKermitSendPacketLength94) {
  SetUpBothWays(CKermit("set send packet-length 94", "receive"), CKermit("set send packet-length 94", "msend NAMES"),
                "", true);
}
TEST_F(KermitInterop, CKermitEvenParity) {
  SetUpBothWays(CKermit("set parity even", "receive"), CKermit("set parity even", "msend NAMES"), "--parity even",
                true);
}
TEST_F(KermitInterop, CKermitBlockCheck3) {
  SetUpBothWays(CKermit("set block-check 3", "receive"), CKermit("set block-check 3", "msend NAMES"), "", true);
}
TEST_F(KermitInterop, GKermitDefaults) { SetUpBothWays("gkermit -i -r", "gkermit -i -s", "", false); }
TEST_F(KermitInterop, GKermitBasic94StopAndWait) {
  SetUpBothWays("gkermit -i -e 94 -S -r", "gkermit -i -e 94 -S -s", "", false);
}

// Every prefixing level against both peers, both ways.
TEST_F(KermitInterop, EveryPrefixLevelWithBothPeers) {
  std::string all;
  for (int k = 0; k < 200; ++k) {
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  }
  const std::vector<BatchFile> files = {{"ctl.bin", all + TestData(100000, 40)}};
  for (const char* level : {"all", "cautious", "minimal"}) {
    for (const auto& [receiver, sender] : {std::pair<std::string, std::string>{"kermit -Y -i -r", "kermit -Y -i -s"},
                                           {"gkermit -i -r", "gkermit -i -s"}}) {
      const std::string ours = std::string("--kermit-prefix ") + level + " ";
      TempDir tmp;
      const std::string out = Make(tmp, "out"), in = Make(tmp, "in"), in2 = Make(tmp, "in2");
      Write(out, files);
      PeerRun r = Transfer(tmp, Line::Exec, out, "send -p kermit " + ours + "ctl.bin", in, receiver, 60);
      EXPECT_EQ(r.status, 0) << level << " to " << receiver << "\n" << r.log;
      ExpectBatch(in, files, std::string(level) + " to " + receiver);
      r = Transfer(tmp, Line::Exec, in2, "receive -p kermit --dir . " + ours, out, sender + " ctl.bin", 60);
      EXPECT_EQ(r.status, 0) << level << " from " << sender << "\n" << r.log;
      ExpectBatch(in2, files, std::string(level) + " from " + sender);
    }
  }
}

// linesim between the two: one ACK lost, one turned into a NAK, one
// repeated; the ACKs of S, F and Z lost. Two runs, as every retry counts
// against the batch's eleven. A line that loses packets is no line to
// stream on: our side does not offer it here.
const char* const kFaults[] = {"--kermit-fault drop:D:3 --kermit-fault nak:D:5 --kermit-fault dup:D:7",
                               "--kermit-fault drop:S --kermit-fault drop:F --kermit-fault drop:Z"};

TEST_F(KermitInterop, LostAndRepeatedAcksToGKermit) {
  for (const char* faults : kFaults) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    const std::vector<BatchFile> files = {{"f1", TestData(20000, 1)}, {"f2", TestData(3000, 2)}};
    Write(out, files);
    const LineResult r = RunLine(tmp, "exec:" + Xfer(out, "send -p kermit --kermit-streaming off f1 f2", tmp / "us.log"),
                                 "exec:" + Peer(in, "gkermit -i -r", tmp / "gk.log"), faults, 150);
    EXPECT_EQ(r.status, 0) << faults << "\n" << r.log << ReadFile(tmp / "us.log");
    ExpectBatch(in, files, std::string("to gkermit, ") + faults);
  }
}

TEST_F(KermitInterop, LostAndRepeatedAcksFromUs) {
  for (const char* sender : {"gkermit -i -s f1 f2", "kermit -Y -i -s f1 f2"}) {
    for (const char* faults : kFaults) {
      TempDir tmp;
      const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
      const std::vector<BatchFile> files = {{"f1", TestData(20000, 1)}, {"f2", TestData(3000, 2)}};
      Write(out, files);
      const LineResult r = RunLine(tmp, "exec:" + Peer(out, sender, tmp / "peer.log"),
                                   "exec:" + Xfer(in, "receive -p kermit --kermit-streaming off --dir .", tmp / "us.log"),
                                   faults, 200);
      EXPECT_EQ(r.status, 0) << sender << ", " << faults << "\n" << r.log << ReadFile(tmp / "us.log");
      ExpectBatch(in, files, std::string(sender) + ", " + faults);
    }
  }
}

// What the receiving side (b) wrote back, from linesim's summary.
std::size_t AnswerBytes(const std::string& log) {
  const std::size_t at = log.rfind("linesim: b->a ");
  std::size_t n = 0;
  if (at == std::string::npos || std::sscanf(log.c_str() + at, "linesim: b->a %zu bytes in", &n) != 1) return SIZE_MAX;
  return n;
}

// Streamed, the receiver answers only S, F, A, Z and B: a few hundred bytes
// for 2 MiB, where answering every packet takes thousands. Both peers, both
// ways, our own two ends, and with streaming turned off on our side.
TEST_F(KermitInterop, StreamsBothWaysWithBothPeersUnlessTurnedOff) {
  const std::vector<BatchFile> files = {{"two", TestData(2 << 20, 21)}, {"small", TestData(3000, 22)}};
  struct Peers {
    const char* send;
    const char* receive;
  } peers[] = {{"kermit -Y -i -s", "kermit -Y -i -r"}, {"gkermit -i -s", "gkermit -i -r"}, {nullptr, nullptr}};
  for (const Peers& peer : peers) {
    for (const std::string streaming : {"", " --kermit-streaming off"}) {
      for (const bool we_send : {true, false}) {
        if (peer.send == nullptr && !we_send) continue;  // ours both ways at once
        TempDir tmp;
        const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
        Write(out, files);
        const std::string ours_receive = Xfer(in, "receive -p kermit --dir ." + streaming, tmp / "us.log");
        const std::string what = (peer.send == nullptr ? std::string("ours to ours")
                                  : we_send            ? "to " + std::string(peer.receive)
                                                       : "from " + std::string(peer.send)) +
                                 streaming;
        const std::string a = we_send ? Xfer(out, "send -p kermit" + streaming + Names(files), tmp / "us.log")
                                      : Peer(out, peer.send + Names(files), tmp / "peer.log");
        const std::string b = !we_send || peer.receive == nullptr ? ours_receive
                                                                  : Peer(in, peer.receive, tmp / "peer.log");
        const LineResult r = RunLine(tmp, "exec:" + a, "exec:" + b, "", 100);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.log << ReadFile(tmp / "us.log");
        ExpectBatch(in, files, what);
        if (streaming.empty()) {
          EXPECT_LT(AnswerBytes(r.log), 600u) << what << ": not streamed\n" << r.log;
        } else {
          EXPECT_GT(AnswerBytes(r.log), 1200u) << what << ": streamed\n" << r.log;
        }
      }
    }
  }
}

// 30 MB each way with each peer on our exec: line. Receiving, the progress
// line shows the total from the A packet while the data is still coming.
TEST_F(KermitInterop, ThirtyMegabytesBothWaysWithTheTotalShown) {
  constexpr std::size_t kSize = 30 << 20;
  const std::vector<BatchFile> files = {{"thirty", TestData(kSize, 23)}};
  const std::string total = "/" + std::to_string(kSize) + " bytes";
  struct Peers {
    const char* send;
    const char* receive;
  } peers[] = {{"kermit -Y -i -s thirty", "kermit -Y -i -r"}, {"gkermit -i -s thirty", "gkermit -i -r"}};
  for (const Peers& peer : peers) {
    {
      TempDir tmp;
      const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
      Write(out, files);
      const PeerRun r = Transfer(tmp, Line::Exec, out, "send -p kermit thirty", in, peer.receive, 200);
      EXPECT_EQ(r.status, 0) << peer.receive << "\n" << r.log;
      ExpectBatch(in, files, std::string("to ") + peer.receive);
    }
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    Write(out, files);
    // On a terminal, as a user sees it.
    const std::string xfer = "cd " + Quote(in) + " && exec " + Quote(Binary("talvern-xfer")) +
                             " receive -p kermit --dir . --line " +
                             Quote("exec:cd " + Quote(out) + " && exec " + peer.send + " 2>/dev/null");
    const int status = Shell("timeout 200 script -qfec " + Quote(xfer) + " /dev/null >" + Quote(tmp / "screen") +
                             " </dev/null");
    const std::string screen = ReadFile(tmp / "screen");
    EXPECT_EQ(status, 0) << peer.send << "\n" << screen.substr(screen.size() > 2000 ? screen.size() - 2000 : 0);
    ExpectBatch(in, files, std::string("from ") + peer.send);
    // "thirty: N/31457280 bytes" with N short of the total.
    bool partway = false;
    for (std::size_t at = screen.find(total); at != std::string::npos; at = screen.find(total, at + 1)) {
      const std::size_t colon = screen.rfind(": ", at);
      if (colon != std::string::npos && std::strtoull(screen.c_str() + colon + 2, nullptr, 10) < kSize) partway = true;
    }
    EXPECT_TRUE(partway) << peer.send << ": no total while receiving\n" << screen.substr(0, 2000);
  }
}

// A full disk on our side, mid-file or only at the close after the Z: the
// transfer fails, the sender is told, and nothing claims the file arrived.
TEST_F(KermitInterop, DiskFullFailsTheDownload) {
  struct Case {
    std::size_t size;
    int limit;  // ulimit -f: blocks of 512 (dash) or 1024 bytes
  } cases[] = {{1 << 20, 256}, {6000, 4}};
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    WriteFile(out + "/big", TestData(c.size, 4));
    // The file-size limit stands in for the full disk.
    const std::string cmd = "cd " + Quote(in) + " && trap '' XFSZ && ulimit -f " + std::to_string(c.limit) +
                            " && timeout 100 " + Quote(Binary("talvern-xfer")) + " receive -p kermit --dir . --line " +
                            Quote("exec:cd " + Quote(out) + " && exec gkermit -i -s big 2>/dev/null") + " 2>>" +
                            Quote(tmp / "us.log") + " </dev/null";
    EXPECT_NE(Shell(cmd), 0) << c.size;
    const std::string log = ReadFile(tmp / "us.log");
    EXPECT_NE(log.find("Download failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Download complete"), std::string::npos) << log;
    EXPECT_EQ(log.find("received"), std::string::npos) << log;
  }
}

// The receiver's disk fills: its E ends our upload with its own words.
TEST_F(KermitInterop, PeersErrorPacketEndsTheUploadWithItsMessage) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  WriteFile(out + "/big", TestData(1 << 20, 4));
  const PeerRun r = Transfer(tmp, Line::Exec, out, "send -p kermit big", in,
                         "sh -c " + Quote("trap '' XFSZ; ulimit -f 256; exec gkermit -i -r"));
  EXPECT_NE(r.status, 0);
  const std::size_t at = r.log.find("Upload failed: ");
  ASSERT_NE(at, std::string::npos) << r.log;
  const std::string line = r.log.substr(at, r.log.find('\n', at) - at);
  EXPECT_GT(line.size(), std::string("Upload failed: Cancel requested: ").size()) << line;
  EXPECT_NE(line.find("Cancel requested: "), std::string::npos) << line;
}

}  // namespace
}  // namespace talvern
