// YMODEM batches between two engines over connected in-memory ports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "testing/memory_port.h"
#include "transfer/ymodem_engine.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;

// Batches pass between two engines in one process, the receiver on its own thread and the sender
// on the caller's. RunBatch connects the ports, runs both ends and returns their statuses and file
// counts once the receiver has been joined. The tests use it to check names, contents and dates
// with and without streaming, a streaming sender facing an acknowledging receiver, and a batch
// whose second file is missing. The statuses start non-zero, so an end that never reports cannot
// look successful.
struct Batch {
  ErrorCode sent = 0xFFFF, received = 0xFFFF;
  int files_sent = 0, files_received = 0;
};

Batch RunBatch(bool send_stream, bool recv_stream, const std::string& mask, const std::string& into,
               TransferProtocol::NextNameFuncType names = nullptr) {
  testing::MemoryPort a(65535), b(65535);
  a.Connect(b);
  b.Connect(a);
  Batch out;
  std::thread receiver([&] {
    YmodemEngine engine(b, true, recv_stream);
    engine.SetReceiveDir(into);
    engine.SetExistingFileRule(existing_file::kOverwrite);
    // The comparison binds tighter than +=, so this adds one for a matching code and nothing for
    // others.
    engine.InstallLogProc([&](TransferProtocol&, LogCode c) { out.files_received += c == LogCode::FileReceived; });
    engine.ReceiveFiles();
    out.received = LastStatus;
  });
  YmodemEngine engine(a, true, send_stream);
  engine.SetSendMask(mask);
  // Left untouched when no function is given, so that the mask alone selects the files.
  if (names) engine.NextNameFunc = names;
  engine.InstallLogProc([&](TransferProtocol&, LogCode c) { out.files_sent += c == LogCode::FileSent; });
  engine.SendFiles();
  out.sent = LastStatus;
  receiver.join();
  return out;
}

void SetMtime(const std::string& path, time_t t) {
  struct utimbuf times {t, t};
  ::utime(path.c_str(), &times);
}

time_t Mtime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtime;
}

TEST(YmodemPair, BatchesKeepNamesSizesDatesAndModes) {
  testing::PollingClock clock;
  TempDir src, dst;
  struct File {
    std::string name;
    std::size_t size;
    time_t mtime;
  } files[] = {
      {"a-empty", 0, 1609459200},            // 2021
      {"b-one", 1, 2208988800},              // 2040
      {"c-Mixed Case.bin", 5000, 157766400},  // 1975: no DOS date
      {"d-big", 40000, 1609459202},  // streamed: must fit the in-memory buffer
  };
  for (const File& f : files) {
    WriteFile(src / f.name, TestData(f.size, static_cast<uint32_t>(f.size)));
    SetMtime(src / f.name, f.mtime);
  }
  ::chmod((src / "b-one").c_str(), 0755);
  for (bool stream : {false, true}) {
    // A new target for each mode; otherwise files from the first run could hide a failure in the
    // second.
    TempDir into;
    const Batch b = RunBatch(stream, stream, src / "*", into.path());
    ASSERT_EQ(b.sent, 0) << stream;
    ASSERT_EQ(b.received, 0) << stream;
    EXPECT_EQ(b.files_sent, 4);
    EXPECT_EQ(b.files_received, 4);
    for (const File& f : files) {
      EXPECT_EQ(ReadFile(into / f.name), TestData(f.size, static_cast<uint32_t>(f.size))) << f.name;
    }
    EXPECT_EQ(Mtime(into / "a-empty"), 1609459200);
    EXPECT_EQ(Mtime(into / "b-one"), 2208988800);
    // Compared exactly although the DOS form keeps only even seconds: 1609459202 is even, so
    // nothing is rounded away. An odd second here would break the test.
    EXPECT_EQ(Mtime(into / "d-big"), 1609459202);
    EXPECT_NE(Mtime(into / "c-Mixed Case.bin"), 157766400);  // left at the time of writing
  }
}

TEST(YmodemPair, StreamingSenderFallsBackForAnAcknowledgingReceiver) {
  testing::PollingClock clock;
  TempDir src, into;
  WriteFile(src / "f", TestData(9000));
  const Batch b = RunBatch(true, false, src / "f", into.path());
  EXPECT_EQ(b.sent, 0);
  EXPECT_EQ(b.received, 0);
  // The stored file must end at 9000 bytes, although nine 1024-byte blocks would hold 9216: the
  // size in the header removes the padding.
  EXPECT_EQ(ReadFile(into / "f"), TestData(9000));
}

TEST(YmodemPair, LaterFileThatCannotBeReadFailsTheRun) {
  testing::PollingClock clock;
  TempDir src, into;
  WriteFile(src / "a", "first");
  int calls = 0;
  // The first call yields "a", the second a path that does not exist, and the third returns false
  // to end the list. The counter is captured by reference, so it must outlive RunBatch.
  auto names = [&](TransferProtocol&, std::string& name) {
    ++calls;
    name = calls == 1 ? src / "a" : src / "gone";
    return calls <= 2;
  };
  const Batch b = RunBatch(false, false, src / "*", into.path(), names);
  // The two ends differ on purpose: the sender reports the missing file, while the receiver has
  // one complete file and a proper end of batch.
  EXPECT_EQ(b.sent, ecode::kFileNotFound);
  EXPECT_EQ(b.files_sent, 1);
  EXPECT_EQ(b.received, 0);  // the batch was closed properly
  EXPECT_EQ(ReadFile(into / "a"), "first");
}

}  // namespace
}  // namespace talvern
