// Two engines talking over connected in-memory ports, each on its thread.
#include <gtest/gtest.h>

#include <thread>

#include "testing/memory_port.h"
#include "transfer/xmodem_engine.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

using testing::Padded;
using testing::ReadFile;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;

// Two engines transfer a file to each other inside one process, and both ends are checked. RunPair
// cross-connects two ports, receives on a second thread, sends on the calling one, and gathers
// statuses and callback counts in an Outcome. Each thread reads LastStatus right after its own
// engine finishes. The test runs this for every pairing of variant and size, then compares the
// target with the padded source.
struct Variant {
  const char* name;
  bool send_1k, send_stream;
  bool recv_1k, recv_stream;
  CheckType recv_check;
  std::size_t padded_to;
};

// The statuses start non-zero, so an end that never stored its result cannot pass for a success.
struct Outcome {
  ErrorCode sent = 0xFFFF, received = 0xFFFF;
  int sent_logs = 0, received_logs = 0;
  int starts = 0, ends = 0;
};

Outcome RunPair(const Variant& v, const std::string& source, const std::string& target) {
  // Room for a whole streamed file: nothing here holds the sender back.
  testing::MemoryPort a(65535), b(65535);
  a.Connect(b);
  b.Connect(a);
  Outcome out;
  std::thread receiver([&] {
    XmodemEngine engine(b, v.recv_1k, v.recv_stream);
    engine.CheckType = v.recv_check;
    // The test uses one target path throughout, so each round has to replace the file left by the
    // round before.
    engine.SetExistingFileRule(existing_file::kOverwrite);
    engine.SetReceiveName(target);
    engine.InstallLogProc([&](TransferProtocol&, LogCode c) {
      if (c == LogCode::FileReceived) ++out.received_logs;
    });
    engine.ReceiveFiles();
    out.received = LastStatus;
  });
  XmodemEngine engine(a, v.send_1k, v.send_stream);
  engine.SetSendMask(source);
  engine.InstallLogProc([&](TransferProtocol&, LogCode c) {
    if (c == LogCode::FileSent) ++out.sent_logs;
  });
  engine.InstallProgressProc([&](TransferProtocol&, bool starting, bool ending) {
    // The flags add as 0 or 1, so progress calls with neither set count nothing.
    out.starts += starting;
    out.ends += ending;
  });
  engine.SendFiles();
  out.sent = LastStatus;
  // The receiver thread writes into out, so it must be finished before out is returned.
  receiver.join();
  return out;
}

TEST(XmodemPair, EverySizeAndVariantArrivesIntact) {
  const Variant variants[] = {
      {"checksum", false, false, false, false, CheckType::Checksum, 128},
      {"crc", false, false, false, false, CheckType::Crc16, 128},
      {"1k", true, false, false, false, CheckType::Crc16, 1024},
      {"1k-g", true, true, true, true, CheckType::Crc16, 1024},
      // A streaming sender meeting a receiver that asks with "C" acknowledges.
      {"g-sender-c-receiver", true, true, false, false, CheckType::Crc16, 1024},
  };
  TempDir dir;
  testing::PollingClock clock;
  for (const Variant& v : variants) {
    // 40000 bytes still fit the port when streamed: 40 blocks of 1024 plus 5 framing bytes each
    // make 41160, below 65535.
    for (std::size_t size : {0, 1, 127, 128, 129, 1023, 1024, 1025, 8191, 8192, 8193, 40000}) {
      const std::string data = TestData(size, static_cast<uint32_t>(size));
      WriteFile(dir / "src", data);
      const Outcome o = RunPair(v, dir / "src", dir / "dst");
      ASSERT_EQ(o.sent, 0) << v.name << " " << size;
      ASSERT_EQ(o.received, 0) << v.name << " " << size;
      EXPECT_EQ(o.sent_logs, 1);
      EXPECT_EQ(o.received_logs, 1);
      EXPECT_EQ(o.starts, 1);
      EXPECT_EQ(o.ends, 1);
      EXPECT_EQ(ReadFile(dir / "dst"), Padded(data, v.padded_to)) << v.name << " " << size;
    }
  }
}

}  // namespace
}  // namespace talvern
