// Every protocol built through the one factory, by the name a command line
// gives: the engine it runs, and the settings it runs with.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transfer/ascii_engine.h"
#include "transfer/engine_factory.h"
#include "transfer/kermit/kermit_engine.h"
#include "transfer/xmodem_engine.h"
#include "transfer/zmodem/zmodem_engine.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

bool written = false;
bool StopOnceWritten() { return written; }

class EngineFactory : public testing::ScriptedPeerTest {};

// What the receiver of `protocol` puts on a line of its own first, when it
// asks for the transfer.
char FirstRequest(ProtocolType protocol, const std::string& dir, const std::string& name) {
  testing::MemoryPort port;
  std::string out;
  written = false;
  port.OnWrite([&](uint8_t c) {
    out.push_back(static_cast<char>(c));
    written = true;
  });
  port.InstallAbortFunction(StopOnceWritten);
  std::unique_ptr<TransferProtocol> engine = MakeEngine(protocol, port, EngineSettings{});
  engine->SetReceiveDir(dir);
  if (!engine->BatchCapable) engine->SetReceiveName(name);
  engine->ReceiveFiles();
  // Our XMODEM family's requests come behind a mark of two NULs.
  std::size_t first = 0;
  while (first < 2 && first < out.size() && out[first] == '\0') ++first;
  return first < out.size() ? out[first] : '\0';
}

TEST_F(EngineFactory, EveryProtocolIsBuiltAsNamedAndAsksAsItsReceiverShould) {
  const struct {
    const char* name;
    ProtocolType protocol;
    const char* shown;
    bool batch;
    char request;  // '\0': the receiver waits without asking
  } cases[] = {
      {"xmodem", Protocol::Xmodem, "Xmodem", false, xmodem_char::kNak},
      {"xmodem-crc", Protocol::XmodemCRC, "Xmodem", false, 'C'},
      {"xmodem-1k", Protocol::Xmodem1K, "Xmodem1K", false, 'C'},
      {"xmodem-1k-g", Protocol::Xmodem1KG, "Xmodem1KG", false, 'G'},
      {"ymodem", Protocol::Ymodem, "Ymodem", true, 'C'},
      {"ymodem-g", Protocol::YmodemG, "YmodemG", true, 'G'},
      {"zmodem", Protocol::Zmodem, "Zmodem", true, '*'},  // a ZRINIT header
      {"kermit", Protocol::Kermit, "Kermit", true, '\x01'},  // a NAK packet
      {"ascii", Protocol::Ascii, "Ascii", false, '\0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ProtocolNamed(c.name), c.protocol);
    std::unique_ptr<TransferProtocol> engine = MakeEngine(c.protocol, port_, EngineSettings{});
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(ProtocolTypeName(engine->ProtocolType), c.shown);
    EXPECT_EQ(engine->BatchCapable, c.batch);
    EXPECT_EQ(FirstRequest(c.protocol, dir_.path(), c.name), c.request);
  }
}

TEST_F(EngineFactory, NamesAndTypesWithoutAnEngineGiveNone) {
  for (const char* name : {"", "XMODEM", "ymodem-1k", "zmodem ", "userprot1"}) EXPECT_EQ(ProtocolNamed(name), std::nullopt);
  for (ProtocolType p : {Protocol::UserProt1, Protocol::UserProt2, Protocol::UserProt3}) {
    EXPECT_EQ(MakeEngine(p, port_, EngineSettings{}), nullptr);
  }
}

TEST_F(EngineFactory, SettingsReachEveryEngine) {
  EngineSettings s;
  s.block_wait = 100;
  s.start_wait = 300;
  s.start_retries = 3;
  s.receive_dir = dir_.path();
  s.existing_file_rule = existing_file::kOverwrite;
  s.zmodem_rule = zmodem::ZMPROT;
  s.resume = true;
  s.kermit.Maxl = 40;
  s.ascii_char_wait = 50;
  for (ProtocolType p : {Protocol::Xmodem, Protocol::XmodemCRC, Protocol::Xmodem1K, Protocol::Xmodem1KG, Protocol::Ymodem,
                         Protocol::YmodemG, Protocol::Zmodem, Protocol::Kermit, Protocol::Ascii}) {
    SCOPED_TRACE(ProtocolTypeName(p));
    std::unique_ptr<TransferProtocol> engine = MakeEngine(p, port_, s);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->StartWait, 300);
    EXPECT_EQ(engine->StartRetries, 3);
    EXPECT_EQ(engine->ReceiveDir, dir_.path());
    EXPECT_EQ(engine->ExistingFileRule, existing_file::kOverwrite);
    if (auto* x = dynamic_cast<XmodemEngine*>(engine.get())) {
      EXPECT_EQ(x->BlockWait, 100);
    }
    if (auto* z = dynamic_cast<ZmodemEngine*>(engine.get())) {
      EXPECT_EQ(z->Receiver().ManagementOption & 7, zmodem::ZMPROT);
      EXPECT_TRUE(z->AlwaysResume);
    }
    if (auto* k = dynamic_cast<KermitEngine*>(engine.get())) {
      EXPECT_EQ(k->LocalParams.Maxl, 40);
    }
    if (auto* a = dynamic_cast<AsciiEngine*>(engine.get())) {
      EXPECT_EQ(a->AsciiCharWait, 50);
      EXPECT_TRUE(a->Options & transfer_option::kStopAtCtrlZ);
    }
  }
}

// Zeros keep what each engine would do on its own: ZMODEM's long start
// wait, the others' ten seconds, ten attempts.
TEST_F(EngineFactory, UnsetStartTimingKeepsTheEnginesOwn) {
  EXPECT_EQ(MakeEngine(Protocol::Zmodem, port_, EngineSettings{})->StartWait, 1092);
  EXPECT_EQ(MakeEngine(Protocol::Ymodem, port_, EngineSettings{})->StartWait, 182);
  EXPECT_EQ(MakeEngine(Protocol::Kermit, port_, EngineSettings{})->StartRetries, 10);
}

// Options that become ticks or counts: refused out of range, never wrapped
// (3605 s would be 65,611 ticks, 76 ticks in 16 bits).
TEST(EngineOptions, WaitsAndRetriesOutOfRangeAreRefused) {
  const struct {
    const char* text;
    std::optional<uint16_t> ticks;
    std::optional<uint8_t> retries;
  } cases[] = {
      {"1", 18, 1},
      {"10", 182, 10},
      {"255", 4641, 255},
      {"256", 4659, std::nullopt},
      {"3600", 65520, std::nullopt},
      {"3601", std::nullopt, std::nullopt},
      {"3605", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"10s", std::nullopt, std::nullopt},
      {" 10", std::nullopt, std::nullopt},
      {"99999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitTicksOf(c.text), c.ticks) << c.text;
    EXPECT_EQ(RetriesOf(c.text), c.retries) << c.text;
  }
}

}  // namespace
}  // namespace talvern
