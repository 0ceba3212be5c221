// The framework's file side: windows, naming, existing files, masks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "testing/memory_port.h"
#include "transfer/xmodem_engine.h"
#include "transfer_test_support.h"

namespace talvern {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;

// Exercises an engine's file side with no transfer running: the tests set PathName, the masks, the
// rules and FilePos themselves, then call the open, block and close steps in the order a transfer
// would. The engine takes the place to read or write from FilePos, and moving it is the caller's
// work. Results come back through the global LastStatus, which the next call may change, so it is
// checked straight after the step it belongs to. Files live in a temporary directory that is
// removed with the fixture.
class TransferFilesTest : public ::testing::Test {
 protected:
  testing::MemoryPort port_;
  // The initialiser uses port_, so port_ has to stay declared above this member.
  XmodemEngine engine_{port_, false, false};
  TempDir dir_;

  // Reads the whole file block by block as SendOneFile does.
  std::vector<std::string> ReadBlocks(const std::string& path, uint16_t block) {
    engine_.PathName = path;
    engine_.OpenSendFile();
    EXPECT_EQ(LastStatus, 0);
    std::vector<std::string> blocks;
    engine_.FilePos = 0;
    uint8_t buf[1024];
    for (;;) {
      // Goes in as the block size and comes back as the number of file bytes in the block, so it
      // is set afresh on each pass. With 200 bytes in blocks of 128 it returns 128, then 72.
      uint16_t count = block;
      const bool last = engine_.ReadSendBlock(buf, count);
      EXPECT_EQ(LastStatus, 0);
      // Keeps the full block rather than count bytes, so that the padding after the end of the
      // file is compared too.
      if (count > 0) blocks.emplace_back(reinterpret_cast<char*>(buf), block);
      // An empty file gives a count of 0 and no block. Stopping on 0 also matters because FilePos
      // would no longer advance and the loop would not end.
      if (last || count == 0) break;
      engine_.FilePos += count;
    }
    engine_.CloseSendFile();
    return blocks;
  }
};

TEST_F(TransferFilesTest, ReadWindowBlocksAndPadding) {
  struct Case {
    std::size_t size;
    uint16_t block;
    std::size_t blocks;
  } cases[] = {{0, 128, 0}, {200, 128, 2}, {256, 128, 2}, {8192, 1024, 8}, {8193, 1024, 9}, {20000, 128, 157}};
  for (const Case& c : cases) {
    const std::string data = TestData(c.size, static_cast<uint32_t>(c.size));
    WriteFile(dir_ / "f", data);
    const auto blocks = ReadBlocks(dir_ / "f", c.block);
    ASSERT_EQ(blocks.size(), c.blocks) << c.size;
    std::string joined;
    for (const auto& b : blocks) joined += b;
    EXPECT_EQ(joined, testing::Padded(data, c.block)) << c.size;
    EXPECT_EQ(engine_.FileSize, static_cast<int64_t>(c.size));
  }
}

TEST_F(TransferFilesTest, ReadAtOffsetsAndBackwards) {
  const std::string data = TestData(30000);
  WriteFile(dir_ / "f", data);
  engine_.PathName = dir_ / "f";
  engine_.OpenSendFile();
  uint8_t buf[1024];
  // Jumps ahead, then back from 9000 to 1024, then to a place with only 500 bytes left, where the
  // block is short and must be reported as the last.
  for (int64_t pos : {int64_t{5000}, int64_t{9000}, int64_t{1024}, int64_t{29500}}) {
    engine_.FilePos = pos;
    uint16_t count = 1024;
    const bool last = engine_.ReadSendBlock(buf, count);
    ASSERT_EQ(LastStatus, 0);
    const std::size_t n = std::min<std::size_t>(1024, data.size() - pos);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), data.substr(pos, n)) << pos;
    EXPECT_EQ(last, pos + 1024 >= 30000) << pos;
  }
  engine_.CloseSendFile();
  EXPECT_FALSE(engine_.FileIsOpen);
}

// The window that holds the end of the file also holds padding after it. A
// ZMODEM receiver may step the sender back (the window is read again from
// there) and then ask from the very end of the file, a position that is not
// a whole number of blocks into that window: the block runs past the window
// and must still end at the file's end, not take the padding for more file.
TEST_F(TransferFilesTest, AReadPastTheWindowNearTheEndStopsAtTheEndOfTheFile) {
  const std::string data = TestData(70000);
  WriteFile(dir_ / "f", data);
  engine_.PathName = dir_ / "f";
  engine_.OpenSendFile();
  std::vector<int64_t> positions;
  // 69632 is 68 blocks of 1024, so the last read of this pass finds 368 bytes.
  for (int64_t pos = 0; pos <= 69632; pos += 1024) positions.push_back(pos);
  for (int64_t pos = 62464; pos <= 69632; pos += 1024) positions.push_back(pos);  // stepped back
  positions.push_back(70000);  // asked again from the end
  uint8_t buf[1024];
  for (int64_t pos : positions) {
    engine_.FilePos = pos;
    uint16_t count = 1024;
    const bool last = engine_.ReadSendBlock(buf, count);
    ASSERT_EQ(LastStatus, 0);
    const std::size_t n = std::min<std::size_t>(1024, data.size() - std::size_t(pos));
    // At 70000 nothing is left: n is 0, so count must be 0 as well, and the read still has to
    // report the last block.
    ASSERT_EQ(count, n) << pos;
    EXPECT_EQ(last, pos + 1024 >= 70000) << pos;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), count), data.substr(std::size_t(pos), count)) << pos;
  }
  engine_.CloseSendFile();
}

TEST_F(TransferFilesTest, ReadOnlyFileCanBeSent) {
  WriteFile(dir_ / "ro", "data");
  ::chmod((dir_ / "ro").c_str(), 0444);
  // The file has no write permission, so an open that asked for more than reading would fail for
  // an ordinary user.
  EXPECT_EQ(ReadBlocks(dir_ / "ro", 128).size(), 1u);
  engine_.PathName = dir_ / "missing";
  engine_.OpenSendFile();
  EXPECT_EQ(LastStatus, 2);
  EXPECT_FALSE(engine_.FileIsOpen);
}

TEST_F(TransferFilesTest, WriteWindowAcrossBoundaryAndStepBack) {
  const std::string data = TestData(20 * 1024);
  engine_.PathName = dir_ / "out";
  engine_.SetExistingFileRule(existing_file::kOverwrite);
  engine_.OpenReceiveFile();
  ASSERT_EQ(LastStatus, 0);
  // Writes one block at pos. FilePos is set before the write and moved past the block afterwards,
  // so at the close it stands at the end of the data.
  auto put = [&](int64_t pos, const std::string& bytes) {
    engine_.FilePos = pos;
    EXPECT_FALSE(engine_.WriteReceiveBlock(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<uint16_t>(bytes.size())));
    engine_.FilePos = pos + static_cast<int64_t>(bytes.size());
  };
  // Writes 12 blocks, up to 12288. The second pass starts again at 6144 and runs on to 20480, so
  // six blocks are written twice and must not be doubled or shifted in the file.
  for (std::size_t pos = 0; pos < 12 * 1024; pos += 1024) put(static_cast<int64_t>(pos), data.substr(pos, 1024));
  // The sender went back: everything from 6 KB on is sent again.
  for (std::size_t pos = 6 * 1024; pos < data.size(); pos += 1024) {
    put(static_cast<int64_t>(pos), data.substr(pos, 1024));
  }
  engine_.CloseReceiveFile();
  ASSERT_EQ(LastStatus, 0);
  EXPECT_EQ(ReadFile(dir_ / "out"), data);
  EXPECT_EQ(engine_.FileSize, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(engine_.FileIsOpen);
}

TEST_F(TransferFilesTest, ExistingFileRules) {
  WriteFile(dir_ / "REPORT.TXT", "old");
  WriteFile(dir_ / "taken", "old");
  WriteFile(dir_ / "$aken", "older");
  WriteFile(dir_ / "kept", "old");
  WriteFile(dir_ / "kept.1", "older");
  struct Case {
    std::string name;
    uint8_t rule;
    ErrorCode status;
    // The cases share one directory and build on each other, so their order counts. REPORT.TXT is
    // still there for the rename because the overwrite comes later, and the second "kept" gets
    // kept.3 because the case before it has just created kept.2.
    std::string opened;
  } cases[] = {
      {"REPORT.TXT", existing_file::kRefuse, ecode::kFileExists, ""},
      {"REPORT.TXT", existing_file::kRename, 0, "$EPORT.TXT"},
      // The changed name exists too: refused rather than overwritten.
      {"taken", existing_file::kRename, ecode::kFileExists, ""},
      {"REPORT.TXT", existing_file::kOverwrite, 0, "REPORT.TXT"},
      {"new", existing_file::kRefuse, 0, "new"},
      // Beside what exists, under the first free name; a free name as is.
      {"fresh", existing_file::kFreeName, 0, "fresh"},
      {"kept", existing_file::kFreeName, 0, "kept.2"},
      {"kept", existing_file::kFreeName, 0, "kept.3"},
  };
  port_.SetTransferActive(true);
  for (const Case& c : cases) {
    engine_.SetReceiveDir(dir_.path());
    engine_.SetReceiveName(c.name);
    engine_.SetExistingFileRule(c.rule);
    engine_.OpenReceiveFile();
    EXPECT_EQ(LastStatus, c.status) << c.name << " rule " << int(c.rule);
    if (c.status == 0) {
      EXPECT_EQ(engine_.PathName, dir_ / c.opened);
      engine_.FilePos = 0;
      engine_.WriteReceiveBlock(reinterpret_cast<const uint8_t*>("new"), 3);
      engine_.FilePos = 3;
      engine_.CloseReceiveFile();
    }
    EXPECT_FALSE(engine_.FileIsOpen);
  }
  EXPECT_EQ(ReadFile(dir_ / "REPORT.TXT"), "new");
  EXPECT_EQ(ReadFile(dir_ / "$aken"), "older");
  EXPECT_EQ(ReadFile(dir_ / "kept"), "old");
  EXPECT_EQ(ReadFile(dir_ / "kept.1"), "older");
  // Holds the name that was asked for, although the last case opened kept.3.
  EXPECT_EQ(engine_.KeptName, "kept");
}

TEST_F(TransferFilesTest, ReceiveThroughLinkIsRefused) {
  WriteFile(dir_ / "victim", "precious");
  ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / "x").c_str()), 0);
  port_.SetTransferActive(true);
  engine_.SetReceiveDir(dir_.path());
  engine_.SetReceiveName("x");
  for (uint8_t rule : {existing_file::kRefuse, existing_file::kRename, existing_file::kOverwrite, existing_file::kFreeName}) {
    // Set again for each rule, since an open that changes the name leaves the changed one in
    // PathName.
    engine_.SetReceiveName("x");
    engine_.SetExistingFileRule(rule);
    engine_.OpenReceiveFile();
    // A rule that picks another name may succeed beside the link, so success is no failure here.
    // The file is closed before the next rule is tried.
    if (LastStatus == 0) engine_.CloseReceiveFile();
  }
  // No block was written, so this catches an open that merely followed the link and emptied its
  // target.
  EXPECT_EQ(ReadFile(dir_ / "victim"), "precious");
}

TEST_F(TransferFilesTest, NamesAndMasks) {
  engine_.SetReceiveName("A.TXT");
  EXPECT_EQ(engine_.PathName, "A.TXT");
  // The trailing slash must not be doubled in the path; the same directory without one gives the
  // same form below.
  engine_.SetReceiveDir("/in/");
  engine_.SetReceiveName("A.TXT");
  EXPECT_EQ(engine_.PathName, "/in/A.TXT");
  engine_.SetReceiveDir("/in");
  engine_.SetReceiveName("a.txt");
  EXPECT_EQ(engine_.PathName, "/in/a.txt");
  // The name is shown without its directory and in capitals, while PathName keeps the case as
  // given.
  EXPECT_EQ(engine_.CurrentFileName(), "A.TXT");

  // Created in reverse, so that finding a.txt first points to order by name, not by creation.
  WriteFile(dir_ / "b.txt", "");
  WriteFile(dir_ / "a.txt", "");
  port_.SetTransferActive(true);
  std::string name;
  engine_.SetSendMask(dir_ / "*.txt");
  // Starts a new search; the calls after the first go on from the previous match.
  engine_.FirstSearch = true;
  ASSERT_TRUE(engine_.NextFromMask(name));
  EXPECT_EQ(name, dir_ / "a.txt");
  ASSERT_TRUE(engine_.NextFromMask(name));
  EXPECT_EQ(name, dir_ / "b.txt");
  EXPECT_FALSE(engine_.NextFromMask(name));
  // Running out of matches gives the same status as a mask that never matched, and the name is
  // emptied.
  EXPECT_EQ(LastStatus, ecode::kNoMatchingFiles);
  EXPECT_TRUE(name.empty());

  struct Case {
    std::string mask;
    ErrorCode status;
  } failures[] = {{"", ecode::kNoSearchMask}, {dir_ / "nodir/*", ecode::kDirNotFound},
                  {dir_ / "*.none", ecode::kNoMatchingFiles}};
  for (const Case& c : failures) {
    engine_.SetSendMask(c.mask);
    engine_.FirstSearch = true;
    EXPECT_FALSE(engine_.NextFromMask(name));
    EXPECT_EQ(LastStatus, c.status) << c.mask;
  }
}

TEST_F(TransferFilesTest, EstimatesAndProgressCounters) {
  engine_.SetLineRate(2400);
  EXPECT_EQ(engine_.EstimateSeconds(0), 0);
  EXPECT_EQ(engine_.EstimateSeconds(8100), 100);  // 81 characters a second
  // With no rate known the estimate is 0, not a division by zero.
  engine_.SetLineRate(0);
  EXPECT_EQ(engine_.EstimateSeconds(1000), 0);
  // Both values, 6442450944 and 8589934592, are beyond 32 bits, so both show as the same largest
  // number.
  engine_.BytesSoFar = int64_t{3} << 31;
  engine_.FileSize = int64_t{4} << 31;
  EXPECT_EQ(engine_.BytesDone(), INT32_MAX);  // shown clamped, counted in 64 bits
  EXPECT_EQ(engine_.ShownFileSize(), INT32_MAX);
}

TEST_F(TransferFilesTest, FileCheckValueUsesTheEngineCheck) {
  WriteFile(dir_ / "nine", "123456789");
  engine_.CheckType = Check::Crc16;
  // The 4 limits the check to the first four bytes, hence "1234" in the expected value, which
  // starts from 0xFFFF.
  const uint32_t v = engine_.FileCheckValue(dir_ / "nine", 4);
  EXPECT_EQ(LastStatus, 0);
  uint16_t expect = 0xFFFF;
  for (char c : std::string("1234")) expect = UpdateCrc16(static_cast<uint8_t>(c), expect);
  EXPECT_EQ(v, expect);
  engine_.FileCheckValue(dir_ / "missing", 0);
  EXPECT_EQ(LastStatus, Reported(2));
}

}  // namespace
}  // namespace talvern

namespace talvern {
namespace {

// The local name the user gives goes under the receive directory, unless it
// is absolute (`talvern-xfer receive --dir DIR /abs/path/file`).
TEST(ReceiveName, RelativeGoesUnderTheDirectoryAbsoluteStaysAsGiven) {
  testing::MemoryPort port;
  XmodemEngine engine(port, false, false);
  struct Case {
    const char* dir;
    const char* name;
    const char* path;
  } cases[] = {{"in", "f", "in/f"}, {"in/", "sub/f", "in/sub/f"}, {"in", "/abs/path/f", "/abs/path/f"}, {"", "f", "f"}};
  for (const Case& c : cases) {
    // The directory goes first, as SetReceiveName joins the name to it. One engine serves all
    // cases, so the empty directory must also clear the earlier "in".
    engine.SetReceiveDir(c.dir);
    engine.SetReceiveName(c.name);
    EXPECT_EQ(engine.PathName, c.path) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace talvern
