/*
 * Drives a CaptureBuffer through open, capture and close on real files, then compares what reached
 * the disk with the reported I/O result. The fixture gives each test its own temporary directory,
 * a path in it and a buffer already created, and bytes go in one at a time through Capture. Write
 * errors come from the Linux device /dev/full, either opened by name or slipped under the
 * capture's descriptor with dup2. An open resets the last result, so each test reads it before
 * opening again.
 */
#include "app/capture_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/dos/dos_errors.h"

namespace talvern {
namespace {

class CaptureBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvern-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/CAPTURE.TXT";
    ASSERT_TRUE(capture_.Create());
  }
  void TearDown() override {
    // The buffer is let go before its directory is removed, so an open capture is finished while
    // its file still has a place.
    capture_.Destroy();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Contents() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  off_t SizeOnDisk() {
    struct stat st {};
    // A missing file gives -1, which keeps it apart from an empty one with size 0.
    return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }
  void Capture(const std::string& bytes) {
    for (char c : bytes) capture_.CaptureChar(static_cast<uint8_t>(c));
  }

  std::string dir_;
  std::string path_;
  CaptureBuffer capture_;
};

TEST_F(CaptureBufferTest, WritesWholeBlocksAndTheRestAtClose) {
  capture_.OpenCaptureFile(path_, false);
  ASSERT_TRUE(capture_.IsOpen());
  EXPECT_EQ(capture_.FileName(), path_);
  std::string data;
  // As 7 is odd, each run of 256 bytes holds every byte value once, NUL, CR and LF among them, so
  // a text conversion would show in the final comparison.
  for (int i = 0; i < 1025; ++i) data.push_back(static_cast<char>(i * 7));
  Capture(data.substr(0, 1023));
  // One byte short of a block, nothing is written yet; size 0 rather than -1 also shows that
  // opening already made the file.
  EXPECT_EQ(SizeOnDisk(), 0);
  Capture(data.substr(1023, 1));
  EXPECT_EQ(SizeOnDisk(), 1024);  // the 1024th byte gives one write
  Capture(data.substr(1024));
  EXPECT_EQ(SizeOnDisk(), 1024);  // the 1025th waits in memory
  EXPECT_EQ(capture_.Count(), 1);
  capture_.CloseCaptureFile();
  EXPECT_FALSE(capture_.IsOpen());
  EXPECT_EQ(capture_.LastIoResult(), 0);
  EXPECT_EQ(Contents(), data);
}

TEST_F(CaptureBufferTest, AppendKeepsOldContentsOverwriteDoesNot) {
  { std::ofstream(path_, std::ios::binary) << "old\r\n"; }
  capture_.OpenCaptureFile(path_, true);
  ASSERT_TRUE(capture_.IsOpen());
  Capture("new");
  capture_.CloseCaptureFile();
  EXPECT_EQ(Contents(), "old\r\nnew");

  capture_.OpenCaptureFile(path_, false);
  Capture("fresh");
  capture_.CloseCaptureFile();
  EXPECT_EQ(Contents(), "fresh");
}

TEST_F(CaptureBufferTest, OpenFailuresLeaveCaptureOff) {
  // Appending needs an existing file: a missing one is an error and is not created.
  capture_.OpenCaptureFile(dir_ + "/MISSING.TXT", true);
  EXPECT_FALSE(capture_.IsOpen());
  EXPECT_EQ(capture_.LastIoResult(), platform::dos_error::kFileNotFound);

  // Overwriting may create the file, so here it is the missing directory that makes the open fail.
  capture_.OpenCaptureFile(dir_ + "/nodir/X.TXT", false);
  EXPECT_FALSE(capture_.IsOpen());
  EXPECT_EQ(capture_.LastIoResult(), platform::dos_error::kPathNotFound);

  // Too long for a file name: refused, not cut into the name of another file.
  const std::string long_name = dir_ + "/" + std::string(80, 'L');
  capture_.OpenCaptureFile(long_name, false);
  EXPECT_FALSE(capture_.IsOpen());
  EXPECT_NE(capture_.LastIoResult(), 0);
  EXPECT_NE(::access(long_name.substr(0, 79).c_str(), F_OK), 0);
}

// A full disk ends the capture at the first lost block, with the error there
// to tell at once; a capture that lost data never ends as a success.
TEST_F(CaptureBufferTest, AFullDeviceStopsTheCaptureAtOnce) {
  capture_.OpenCaptureFile("/dev/full", false);
  ASSERT_TRUE(capture_.IsOpen());
  // Exactly one block, so the write and its failure happen inside this call, before any close.
  Capture(std::string(1024, 'a'));  // the lost block
  EXPECT_EQ(capture_.LastIoResult(), platform::dos_error::kDiskFull);
  EXPECT_FALSE(capture_.IsOpen());
  EXPECT_TRUE(capture_.WriteFailed());
  EXPECT_TRUE(capture_.TakeWriteFailure());
  EXPECT_FALSE(capture_.TakeWriteFailure()) << "told once";
  // Closing a capture that has already stopped must not replace the disk-full error with success.
  capture_.CloseCaptureFile();
  EXPECT_EQ(capture_.LastIoResult(), platform::dos_error::kDiskFull);

  // Only the final flush fails: still an error at close.
  capture_.OpenCaptureFile("/dev/full", true);
  ASSERT_TRUE(capture_.IsOpen());
  EXPECT_EQ(capture_.LastIoResult(), 0);
  EXPECT_FALSE(capture_.WriteFailed());
  // Four bytes stay in memory, so the close is the first to write and the only place the error can
  // appear.
  Capture("tail");
  capture_.CloseCaptureFile();
  EXPECT_EQ(capture_.LastIoResult(), platform::dos_error::kDiskFull);
}

// The descriptor the capture holds on `path`, found through /proc.
int DescriptorOf(const std::string& path) {
  // Descriptors 0 to 2 are the standard streams. The link text from readlink has no closing NUL,
  // hence the explicit length.
  for (int fd = 3; fd < 1024; ++fd) {
    char link[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == path) return fd;
  }
  return -1;
}

TEST_F(CaptureBufferTest, NothingIsWrittenAfterALostBlock) {
  capture_.OpenCaptureFile(path_, false);
  ASSERT_TRUE(capture_.IsOpen());
  const int fd = DescriptorOf(path_);
  ASSERT_GE(fd, 0);
  // The duplicate keeps the real file open while the capture's descriptor number points at
  // /dev/full, so the same open file can be put back later.
  const int saved = ::dup(fd);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup2(full, fd), fd);  // the disk fills up under the capture...
  Capture(std::string(1024, 'a'));
  EXPECT_EQ(capture_.LastIoResult(), platform::dos_error::kDiskFull);
  ASSERT_EQ(::dup2(saved, fd), fd);  // ...and has room again
  ::close(full);
  ::close(saved);
  EXPECT_FALSE(capture_.IsOpen()) << "the capture stopped";
  // Another full block: a capture still running would write it now that the file has room again.
  Capture(std::string(1024, 'b'));
  EXPECT_EQ(capture_.LastIoResult(), platform::dos_error::kDiskFull);
  capture_.CloseCaptureFile();
  EXPECT_EQ(capture_.LastIoResult(), platform::dos_error::kDiskFull);
  EXPECT_EQ(Contents(), "") << "no file with a hole where a block was lost";

  // A new file starts clean.
  capture_.OpenCaptureFile(path_, true);
  EXPECT_EQ(capture_.LastIoResult(), 0);
  capture_.CloseCaptureFile();
  EXPECT_EQ(capture_.LastIoResult(), 0);
}

TEST_F(CaptureBufferTest, DestroyFlushesAnOpenCapture) {
  {
    // Neither closed nor destroyed by hand: the end of the scope alone must get the seven waiting
    // bytes to the file.
    CaptureBuffer local;
    ASSERT_TRUE(local.Create());
    local.OpenCaptureFile(path_, false);
    for (char c : std::string("pending")) local.CaptureChar(static_cast<uint8_t>(c));
  }
  EXPECT_EQ(Contents(), "pending");
  CaptureBuffer none;
  EXPECT_FALSE(none.Create(0));
}

}  // namespace
}  // namespace talvern
