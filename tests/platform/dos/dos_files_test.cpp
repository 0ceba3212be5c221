/*
 * Runs the DOS-style file calls on real files, with a new temporary directory for each test. The
 * calls return 0 or a DOS error number and hand results back through reference arguments, so tests
 * assert the return value before they use a result. One DosFile variable can be opened again after
 * it was closed. Checks that depend on permission bits are skipped for root, who is not bound by
 * them.
 */
#include "platform/dos/dos_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dos/dos_errors.h"

namespace talvern::platform {
namespace {

class DosFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/talvern-dosfiles-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string At(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    // The temporary stream is closed at the end of the statement, so the data is in the file when
    // Write returns.
    std::ofstream(At(name), std::ios::binary) << data;
  }
  std::string dir_;
};

TEST_F(DosFilesTest, CreateWriteSeekReadTruncate) {
  DosFile f;
  ASSERT_EQ(DosCreate(At("a.bin"), f), 0);
  std::size_t put = 0;
  ASSERT_EQ(DosWrite(f, "hello world", 11, put), 0);
  EXPECT_EQ(put, 11u);
  ASSERT_EQ(DosTruncate(f, 5), 0);
  int64_t size = 0;
  ASSERT_EQ(DosFileSize(f, size), 0);
  EXPECT_EQ(size, 5);
  ASSERT_EQ(DosClose(f), 0);
  EXPECT_EQ(DosClose(f), dos_error::kInvalidHandle);

  ASSERT_EQ(DosOpen(At("a.bin"), DosAccess::kRead, f), 0);
  char buf[16] = {};
  std::size_t got = 0;
  ASSERT_EQ(DosSeek(f, 1), 0);
  // The file holds "hello", so from offset 1 just four bytes are left. Reading fewer than the 16
  // asked for is no error; got tells how many came.
  ASSERT_EQ(DosRead(f, buf, sizeof buf, got), 0);
  EXPECT_EQ(std::string(buf, got), "ello");
  // Creating an existing file truncates it.
  ASSERT_EQ(DosCreate(At("a.bin"), f), 0);
  ASSERT_EQ(DosFileSize(f, size), 0);
  EXPECT_EQ(size, 0);
}

TEST_F(DosFilesTest, OffsetsBeyondFourGigabytes) {
  DosFile f;
  ASSERT_EQ(DosCreate(At("big"), f), 0);
  // This is 5368709123. The shift needs a 64-bit operand, as the result does not fit in 32 bits.
  // Writing one byte there leaves a hole before it and makes the size one larger than the offset.
  const int64_t far = (int64_t{5} << 30) + 3;  // sparse
  ASSERT_EQ(DosSeek(f, far), 0);
  std::size_t put = 0;
  ASSERT_EQ(DosWrite(f, "Z", 1, put), 0);
  int64_t size = 0;
  ASSERT_EQ(DosFileSize(f, size), 0);
  EXPECT_EQ(size, far + 1);
}

TEST_F(DosFilesTest, ErrorsAreDosNumbers) {
  DosFile f;
  EXPECT_EQ(DosOpen(At("missing"), DosAccess::kRead, f), dos_error::kFileNotFound);
  // A missing directory on the way gives a different number from a missing file in an existing
  // one.
  EXPECT_EQ(DosOpen(At("nodir/missing"), DosAccess::kRead, f), dos_error::kPathNotFound);
  EXPECT_EQ(DosCreate(At("nodir/x"), f), dos_error::kPathNotFound);
  EXPECT_EQ(DosDelete(At("missing")), dos_error::kFileNotFound);
  Write("ro", "x");
  ::chmod(At("ro").c_str(), 0444);
  if (::geteuid() != 0) {
    EXPECT_EQ(DosOpen(At("ro"), DosAccess::kReadWrite, f), dos_error::kAccessDenied);
    uint8_t attr = 0;
    ASSERT_EQ(DosGetAttributes(At("ro"), attr), 0);
    EXPECT_TRUE(attr & dos_attr::kReadOnly);
  }
  EXPECT_EQ(DosOpen(At("ro"), DosAccess::kRead, f), 0);  // a read-only file can be read
  // Deleting needs write permission on the directory and not on the file, so mode 0444 does not
  // prevent it.
  EXPECT_EQ(DosDelete(At("ro")), 0);
}

TEST_F(DosFilesTest, ReceivedFilesNeverFollowLinksOrOpenDevices) {
  Write("target", "keep me");
  ASSERT_EQ(::symlink(At("target").c_str(), At("link").c_str()), 0);
  DosFile f;
  // The link's target exists and could be written, so following the link would empty it.
  EXPECT_EQ(DosCreate(At("link"), f), dos_error::kAccessDenied);
  EXPECT_EQ(DosCreateNew(At("link"), f), kDosFileExists);
  EXPECT_EQ(DosCreateNew(At("target"), f), kDosFileExists);
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  EXPECT_EQ(DosCreate(At("fifo"), f), dos_error::kAccessDenied);  // no reader: must not hang
  // A plain open for reading would block until a writer came, so this must fail at once.
  EXPECT_EQ(DosOpen(At("fifo"), DosAccess::kRead, f), dos_error::kAccessDenied);
  EXPECT_EQ(DosOpen("/dev/null", DosAccess::kRead, f), dos_error::kAccessDenied);
  // The text must have survived the refused calls above, which shows that none of them truncated
  // the file.
  std::ifstream in(At("target"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(DosFilesTest, FindMatchesRegularFilesSorted) {
  Write("b.txt", "");
  Write("a.txt", "12");
  Write("c.dat", "");
  Write(".hidden.txt", "");
  // The directory and the pipe have matching names, so it is their type that keeps them out of the
  // results.
  ASSERT_EQ(::mkdir(At("d.txt").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(At("f.txt").c_str(), 0600), 0);
  DosSearch s;
  ASSERT_EQ(DosFindFirst(At("*.txt"), 0x2F, s), 0);
  EXPECT_EQ(s.Name, "a.txt");
  EXPECT_EQ(s.Size, 2);
  ASSERT_EQ(DosFindNext(s), 0);
  EXPECT_EQ(s.Name, "b.txt");
  EXPECT_EQ(DosFindNext(s), dos_error::kNoMoreFiles);
  EXPECT_EQ(DosFindFirst(At("*.none"), 0x2F, s), dos_error::kNoMoreFiles);
  EXPECT_EQ(DosFindFirst(At("nodir/*"), 0x2F, s), dos_error::kPathNotFound);
  // As a pattern, [1] stands for the single character 1, so pattern matching alone would miss this
  // file.
  Write("[1].txt", "");
  ASSERT_EQ(DosFindFirst(At("[1].txt"), 0x2F, s), 0);  // an exact name matches itself
  EXPECT_EQ(s.Name, "[1].txt");
  if (::geteuid() != 0) {
    // Mode 0 makes the directory unreadable. The mode is put back afterwards so that TearDown can
    // remove it.
    ASSERT_EQ(::mkdir(At("locked").c_str(), 0000), 0);
    EXPECT_EQ(DosFindFirst(At("locked/*"), 0x2F, s), dos_error::kAccessDenied);
    ::chmod(At("locked").c_str(), 0700);
  }
}

TEST_F(DosFilesTest, FileTimesArePackedUtc) {
  DosFile f;
  ASSERT_EQ(DosCreate(At("t"), f), 0);
  // DOS times count in steps of two seconds, so the odd second is lost and the file's time becomes
  // 1609459200.
  const uint32_t packed = PackDosTime(1609459201);  // 2021-01-01 00:00:01
  ASSERT_EQ(DosSetFileTime(f, packed), 0);
  uint32_t back = 0;
  ASSERT_EQ(DosGetFileTime(f, back), 0);
  EXPECT_EQ(back, packed);
  struct stat st {};
  ASSERT_EQ(::stat(At("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1609459200);
  int64_t free_bytes = 0;
  EXPECT_EQ(DosFreeSpace(dir_, free_bytes), 0);
  EXPECT_GT(free_bytes, 0);
}

}  // namespace
}  // namespace talvern::platform
