// Every protocol's engines, built as the menus and talvern-xfer build them,
// on a pair of connected in-memory lines: both ends report their byte
// count as it rises, not only at the start and the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "testing/memory_port.h"
#include "transfer/engine_factory.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

using testing::TempDir;
using testing::TestData;
using testing::WriteFile;

// The byte counts a progress procedure saw, as the windows show them.
struct Seen {
  std::set<int64_t> counts;
  void Install(TransferProtocol& engine) {
    engine.InstallProgressProc([this](TransferProtocol& p, bool, bool) { counts.insert(p.BytesDone()); });
  }
  // Counts strictly between none and all of `size`.
  int Between(int64_t size) const {
    int n = 0;
    for (int64_t c : counts) n += c > 0 && c < size;
    return n;
  }
};

TEST(EngineProgress, EveryProtocolReportsItsBytesAsTheyGoBothWays) {
  testing::PollingClock clock;
  // A few blocks of every kind, also of Kermit's longest packets; a stream
  // must fit the in-memory line.
  constexpr int64_t kSize = 40000;
  const std::string data = TestData(kSize);
  for (ProtocolType protocol : {Protocol::XmodemCRC, Protocol::Xmodem1K, Protocol::Ymodem, Protocol::YmodemG,
                                Protocol::Zmodem, Protocol::Kermit, Protocol::Ascii}) {
    SCOPED_TRACE(ProtocolTypeName(protocol));
    TempDir src, dst;
    // ASCII types text: no Ctrl-Z inside, which would end it.
    std::string text = data;
    if (protocol == Protocol::Ascii) {
      for (char& c : text) c = static_cast<char>('a' + static_cast<uint8_t>(c) % 26);
    }
    WriteFile(src / "f", text);
    testing::MemoryPort a(65535), b(65535);
    a.Connect(b);
    b.Connect(a);
    EngineSettings settings;
    settings.receive_dir = dst.path();
    settings.ascii_char_wait = 9;  // the receive ends half a second after the text
    Seen sent, received;
    ErrorCode received_status = 0;
    std::thread receiver([&] {
      std::unique_ptr<TransferProtocol> engine = MakeEngine(protocol, b, settings);
      if (!engine->BatchCapable) engine->SetReceiveName("f");
      received.Install(*engine);
      engine->ReceiveFiles();
      received_status = LastStatus;
    });
    std::unique_ptr<TransferProtocol> engine = MakeEngine(protocol, a, settings);
    engine->SetSendMask(src / "f");
    sent.Install(*engine);
    engine->SendFiles();
    const ErrorCode sent_status = LastStatus;
    receiver.join();
    // Kermit's name may arrive in capitals: the one file that came.
    std::string got;
    for (const auto& entry : std::filesystem::directory_iterator(dst.path())) got = testing::ReadFile(entry.path());
    EXPECT_TRUE(got.substr(0, kSize) == text) << sent_status << " " << received_status;
    EXPECT_GE(sent.Between(kSize), 2);
    EXPECT_GE(received.Between(kSize), 2);
  }
}

}  // namespace
}  // namespace talvern
