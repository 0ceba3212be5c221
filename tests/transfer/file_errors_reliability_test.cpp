// A disk that fills up under a download and a source that cannot be read:
// every protocol reports the failure, and neither end says "complete".
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "interop_support.h"

namespace talvern {
namespace {

using testing::Make;
using testing::ReadFile;
using testing::RunLine;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;
using testing::Xfer;

struct Protocol {
  // The name goes into the -p argument as it is, so it must be one that talvern-xfer accepts.
  const char* name;
  bool batch;
};

const Protocol kProtocols[] = {{"xmodem", false}, {"xmodem-1k", false}, {"xmodem-1k-g", false},
                               {"ymodem", true},  {"ymodem-g", true}, {"zmodem", true},
                               {"kermit", true}};

// A batch receiver is given only a directory, since the sender supplies the file name; the others
// must be told to store as "f".
std::string ReceiveArgs(const Protocol& p) {
  return std::string("receive -p ") + p.name + (p.batch ? " --dir ." : " f");
}

// GoogleTest allows only letters, digits and underscores in parameter names, so "xmodem-1k-g"
// becomes "xmodem_1k_g".
std::string ParamName(const ::testing::TestParamInfo<Protocol>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

class FileErrors : public ::testing::TestWithParam<Protocol> {};

// A 64 KB file system: as root a tmpfs of that size, else skipped.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    // The mount is tried only as root, and a failed mount also leaves mounted_ false, so callers
    // must ask mounted() before relying on the size limit.
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree at once, even if a process still holds a file
    // open on it.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_P(FileErrors, ADiskThatFillsUpFailsTheDownload) {
  const Protocol p = GetParam();
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  // Declared after tmp, so it is destroyed first: the file system is unmounted before the
  // temporary directory goes away.
  SmallDisk disk(in);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  // 300000 bytes against 65536 of space, so the disk runs full in the middle of the transfer and
  // not at its start.
  WriteFile(out + "/f", TestData(300000));
  const testing::LineResult r = RunLine(tmp, "exec:" + Xfer(out, std::string("send -p ") + p.name + " f", tmp / "tx.log"),
                                        "exec:" + Xfer(in, ReceiveArgs(p), tmp / "rx.log"), "--grace 3", 120);
  const std::string rx = ReadFile(tmp / "rx.log"), tx = ReadFile(tmp / "tx.log");
  EXPECT_NE(rx.find("Download failed: "), std::string::npos) << rx << r.log;
  EXPECT_EQ(rx.find("Download complete"), std::string::npos) << rx;
  EXPECT_EQ(tx.find("Upload complete"), std::string::npos) << tx;
  EXPECT_NE(r.status, 124) << r.log;
}

TEST_P(FileErrors, ASourceThatCannotBeReadFailsTheUpload) {
  const Protocol p = GetParam();
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  Make(tmp, "out/f");  // a directory: opening or reading it fails, even for root
  const testing::LineResult r = RunLine(tmp, "exec:" + Xfer(out, std::string("send -p ") + p.name + " f", tmp / "tx.log"),
                                        "exec:" + Xfer(in, ReceiveArgs(p), tmp / "rx.log"), "--grace 3", 120);
  const std::string rx = ReadFile(tmp / "rx.log"), tx = ReadFile(tmp / "tx.log");
  EXPECT_NE(tx.find("Upload failed: "), std::string::npos) << tx << r.log;
  EXPECT_EQ(tx.find("Upload complete"), std::string::npos) << tx;
  EXPECT_EQ(rx.find("Download complete"), std::string::npos) << rx;
  EXPECT_NE(r.status, 124) << r.log;
}

// Seven protocols times two tests gives fourteen cases. ASCII is not in the table and has its own
// test below.
INSTANTIATE_TEST_SUITE_P(Protocols, FileErrors, ::testing::ValuesIn(kProtocols), ParamName);

// ASCII has no replies: only the end that meets the error can know of it.
TEST(AsciiFileErrors, TheEndThatMeetsTheErrorFails) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  Make(tmp, "out/dir");
  testing::LineResult r = RunLine(tmp, "exec:" + Xfer(out, "send -p ascii dir", tmp / "tx.log"),
                                  "exec:" + Xfer(in, "receive -p ascii --wait 1 f", tmp / "rx.log"), "--grace 5", 60);
  std::string tx = ReadFile(tmp / "tx.log");
  EXPECT_NE(tx.find("Upload failed: "), std::string::npos) << tx << r.log;

  // Mounted only now, so the unreadable source above is checked even without root. The mount also
  // hides whatever the first receive left in the directory.
  SmallDisk disk(in);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  std::string text = TestData(300000);
  // A Ctrl-Z in the data could end the transfer before the disk is full.
  for (char& c : text) {
    if (c == '\x1A') c = 'Z';
  }
  WriteFile(out + "/t.txt", text);
  // New log names are needed because Xfer appends: the first run's messages would still be in
  // tx.log and rx.log.
  r = RunLine(tmp, "exec:" + Xfer(out, "send -p ascii t.txt", tmp / "tx2.log"),
              "exec:" + Xfer(in, "receive -p ascii --wait 2 f", tmp / "rx2.log"), "--grace 10", 60);
  const std::string rx = ReadFile(tmp / "rx2.log");
  EXPECT_NE(rx.find("Download failed: Disk is full"), std::string::npos) << rx << r.log;
  EXPECT_EQ(rx.find("Download complete"), std::string::npos) << rx;
}

}  // namespace
}  // namespace talvern
