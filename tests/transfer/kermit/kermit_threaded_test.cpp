// Kermit batches between two engines over connected in-memory ports, with
// the remote's MAXL and 8th-bit prefixing negotiated between them.
#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "testing/memory_port.h"
#include "transfer/kermit/kermit_engine.h"
#include "transfer/transfer_test_support.h"

namespace talvern {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;

// Writes four files once, then sends them as one wildcard batch for each parameter set. Each round
// gets new ports and an empty target directory, so nothing carries over between rounds. The
// receiver runs on its own thread while the test thread sends, because each engine needs the
// other's answers to get on. Statuses, the received count and file contents are checked only after
// both sides have finished.
TEST(KermitPair, BatchesArriveWholeWhateverTheParameters) {
  testing::PollingClock clock;
  TempDir src;
  const struct {
    std::string name, data;
  } files[] = {{"a-empty", ""},
               {"b-Mixed Case.bin", TestData(5000, 1)},
               {"c-zeros", std::string(30000, '\0')},
               {"d-random", TestData(60000, 2)}};
  for (const auto& f : files) WriteFile(src / f.name, f.data);
  struct Sides {
    // For Qbin, 'Y' agrees to prefixing if the peer asks and '&' asks for it with that character:
    // the first case has no request, the second has the sender ask, the third the receiver.
    uint8_t send_maxl, recv_maxl, send_qbin, recv_qbin, send_chkt;
  } cases[] = {{94, 94, 'Y', 'Y', '3'}, {80, 40, '&', 'Y', '2'}, {94, 94, 'Y', '&', '1'}};
  for (const Sides& c : cases) {
    testing::MemoryPort a(65535), b(65535);
    a.Connect(b);
    b.Connect(a);
    TempDir into;
    // Starts nonzero so that an unset status cannot pass for success, which is 0.
    ErrorCode received = 0xFFFF;
    int files_received = 0;
    std::thread receiver([&] {
      KermitParams p = DefaultKermitParams;
      p.Maxl = c.recv_maxl;
      p.Qbin = c.recv_qbin;
      KermitEngine engine(b, p, DefaultOptions);
      engine.SetReceiveDir(into.path());
      // The comparison adds 1 for FileReceived and 0 for any other code.
      engine.InstallLogProc([&](TransferProtocol&, LogCode code) { files_received += code == LogCode::FileReceived; });
      engine.ReceiveFiles();
      received = LastStatus;
    });
    KermitParams p = DefaultKermitParams;
    p.Maxl = c.send_maxl;
    p.Qbin = c.send_qbin;
    p.Chkt = c.send_chkt;
    KermitEngine engine(a, p, DefaultOptions);
    engine.SetSendMask(src / "*");
    engine.SendFiles();
    const ErrorCode sent = LastStatus;
    // The thread writes received and files_received through references without a lock, so they may
    // be read only after this join.
    receiver.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(files_received, 4);
    // Names travel upper case, as Kermit names go, and are stored in lower
    // case, as the peers' receivers store them.
    EXPECT_TRUE(std::filesystem::exists(into / "a-empty"));
    EXPECT_EQ(ReadFile(into / "a-empty"), "");
    EXPECT_EQ(ReadFile(into / "b-mixed case.bin"), files[1].data);
    EXPECT_EQ(ReadFile(into / "c-zeros"), files[2].data);
    EXPECT_EQ(ReadFile(into / "d-random"), files[3].data);
  }
}

}  // namespace
}  // namespace talvern
