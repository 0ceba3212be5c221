/*
 * Checks the 16-byte configuration record, first as bytes in memory and then as a file that is
 * read and saved. The record tests compare against one fixed start-up record; the file tests get a
 * temporary directory each. Root ignores file permissions, so the cases about read-only files and
 * directories run in a child process through RunAsUser, which hands the result back as an exit
 * status. Tests of saving also look at the old contents and at the number of directory entries,
 * because a save must either succeed whole or change nothing.
 */
#include "app/config_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace talvern {
namespace {

namespace fs = std::filesystem;

const ConfigBytes kDefaultsAfterStartup = {0x74, 0x76, 0x00, 0x60, 0x09, 0x00, 0x00, 0x00,
                                           0x08, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x77, 0x00};

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talvern-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);  // the unprivileged child must reach it
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    // A test may leave the directory read-only, and an ordinary user could not delete files from
    // it; hence the mode is put back first.
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Runs `body` in a child without root's override of file permissions, so
  // read-only files and directories are what they are for a user.
  int RunAsUser(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: once the user id is given up, the process may no longer change its
      // group. A failure ends the child with 99, so the body never runs with root's rights.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives 100.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

  std::string dir_;
};

TEST(ConfigRecordTest, DefaultsAfterStartupSerialiseToTheGoldenBytes) {
  ConfigRecord r;
  r.HardwareFlowOption = 10;  // start-up forces RTS/CTS flow on
  EXPECT_EQ(SerializeConfigRecord(r), kDefaultsAfterStartup);
  ConfigRecord back;
  ASSERT_TRUE(ParseConfigRecord(kDefaultsAfterStartup, back));
  EXPECT_EQ(SerializeConfigRecord(back), kDefaultsAfterStartup);
}

TEST(ConfigRecordTest, FieldsRoundTripLittleEndian) {
  ConfigRecord r;
  r.PortNumber = 7;
  r.Baud = 115200;
  r.Parity = 4;
  r.DataBits = 5;
  r.StopBits = 2;
  r.DialMode = 2;
  r.HardwareFlowOption = 0x1234;
  r.PortOptions = 0xBEEF;
  const ConfigBytes b = SerializeConfigRecord(r);
  // 115200 is 0x0001C200, so its bytes from offset 3 are 00, C2, 01. In the same way 0x1234 puts
  // 0x34 at offset 12, and the high byte of 0xBEEF ends the record at offset 15.
  EXPECT_EQ(b[3], 0x00);
  EXPECT_EQ(b[4], 0xC2);
  EXPECT_EQ(b[5], 0x01);
  EXPECT_EQ(b[12], 0x34);
  EXPECT_EQ(b[15], 0xBE);
  ConfigRecord back;
  ASSERT_TRUE(ParseConfigRecord(b, back));
  EXPECT_EQ(SerializeConfigRecord(back), b);
}

TEST(ConfigRecordTest, OutOfRangeFieldsAreInvalidAndDialModeFallsBack) {
  struct Case {
    std::size_t offset;
    uint8_t value;
    bool valid;
  };
  const Case cases[] = {
      {0, 0x75, false}, {1, 0x00, false},  // magic
      {2, 7, true},     {2, 8, false},     // port
      {7, 4, true},     {7, 5, false},     // parity
      {8, 5, true},     {8, 4, false},     {8, 9, false},  // data bits
      {9, 2, true},     {9, 0, false},     {9, 3, false},  // stop bits
  };
  for (const Case& c : cases) {
    // Each case starts from a good record, so the one changed byte alone decides the result.
    ConfigBytes b = kDefaultsAfterStartup;
    b[c.offset] = c.value;
    ConfigRecord r;
    EXPECT_EQ(ParseConfigRecord(b, r), c.valid) << "offset " << c.offset << " value " << int(c.value);
  }
  ConfigBytes b = kDefaultsAfterStartup;
  // An unknown dial mode does not spoil the record: 3 is read as 0, while 2 is kept.
  b[10] = 3;
  ConfigRecord r;
  ASSERT_TRUE(ParseConfigRecord(b, r));
  EXPECT_EQ(r.DialMode, 0);
  b[10] = 2;
  ASSERT_TRUE(ParseConfigRecord(b, r));
  EXPECT_EQ(r.DialMode, 2);
}

TEST_F(ConfigFileTest, ReadsExactlyTheFirstSixteenBytes) {
  std::vector<uint8_t> bytes(kDefaultsAfterStartup.begin(), kDefaultsAfterStartup.end());
  struct Case {
    std::size_t length;
    bool valid;
  };
  for (const Case c : {Case{15, false}, Case{16, true}, Case{17, true}, Case{0, false}}) {
    std::vector<uint8_t> file = bytes;
    // Cuts the record short or pads it with 0xEE. Fifteen bytes are too few; with seventeen the
    // padding byte must have no effect on the fields.
    file.resize(c.length, 0xEE);
    WriteBytes(Path("c.dat"), file);
    ConfigRecord r;
    EXPECT_EQ(ReadConfigRecord(Path("c.dat"), r), c.valid) << c.length << " bytes";
    if (c.valid) {
      EXPECT_EQ(SerializeConfigRecord(r), kDefaultsAfterStartup);
    }
  }
  ConfigRecord r;
  EXPECT_FALSE(ReadConfigRecord(Path("missing.dat"), r));
  EXPECT_FALSE(ReadConfigRecord(dir_, r));  // a directory
}

// Named as the configuration, a FIFO or a device is passed over at once:
// opening a FIFO would wait for a writer that may never come.
TEST_F(ConfigFileTest, OnlyARegularFileIsOpened) {
  const std::string fifo = Path("fifo.dat");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), Path("link.dat").c_str()), 0);
  // The link leads to the FIFO, so the kind of file must be judged by what the link points to.
  for (const std::string& name : {fifo, Path("link.dat"), std::string("/dev/null")}) {
    // The read runs in its own thread so that a blocked open can be noticed after five seconds.
    auto read = std::async(std::launch::async, [name] {
      ConfigRecord r;
      return ReadConfigFile(name, r);
    });
    // A read still waiting must be released here, or the get() below would wait for ever too.
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a hung open go
      ADD_FAILURE() << name << ": the read waited";
    }
    EXPECT_EQ(read.get(), ConfigReadResult::kNotAConfiguration) << name;
  }
}

TEST_F(ConfigFileTest, AReadOnlyFileLoads) {
  const std::string path = Path("ro.dat");
  WriteBytes(path, {kDefaultsAfterStartup.begin(), kDefaultsAfterStartup.end()});
  ::chmod(path.c_str(), 0444);
  // With mode 0444 an open that also asked for write access would fail for an ordinary user, so
  // loading must ask for reading only.
  EXPECT_EQ(RunAsUser([&] {
              ConfigRecord r;
              return ReadConfigRecord(path, r) && r.HardwareFlowOption == 10 ? 0 : 1;
            }),
            0);
}

TEST_F(ConfigFileTest, SaveWritesTheRecordAndKeepsLinksAndMode) {
  ConfigRecord r;
  r.HardwareFlowOption = 10;
  ASSERT_EQ(WriteConfigRecord(Path("new.dat"), r), ConfigSaveResult::kSaved);
  EXPECT_EQ(ReadBytes(Path("new.dat")), std::vector<uint8_t>(kDefaultsAfterStartup.begin(), kDefaultsAfterStartup.end()));

  // Overwriting through a symbolic link replaces its target, keeps its mode.
  WriteBytes(Path("target.dat"), std::vector<uint8_t>(40, 0x55));
  ::chmod(Path("target.dat").c_str(), 0640);
  // With new.dat and target.dat this link makes three directory entries, the number counted at the
  // end.
  fs::create_symlink(Path("target.dat"), Path("link.dat"));
  r.Baud = 9600;
  ASSERT_EQ(WriteConfigRecord(Path("link.dat"), r), ConfigSaveResult::kSaved);
  // Putting the new file in place under the link's own name would have turned the link into a
  // regular file.
  EXPECT_TRUE(fs::is_symlink(Path("link.dat")));
  const auto saved = ReadBytes(Path("target.dat"));
  // The target held 40 bytes, so this shows that nothing of the old tail is left.
  ASSERT_EQ(saved.size(), kConfigRecordSize);
  EXPECT_EQ(saved[3], 0x80);
  EXPECT_EQ(saved[4], 0x25);
  struct stat st {};
  ::stat(Path("target.dat").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(ConfigFileTest, AFailedSaveLeavesTheOldFileIntact) {
  // Longer than a record and filled with one value, so a partial write or a shortened file would
  // show.
  const std::vector<uint8_t> old(20, 0x42);
  const std::string path = Path("old.dat");
  ConfigRecord r;

  // The write fails part-way (a file-size limit below 16 bytes).
  WriteBytes(path, old);
  ::chmod(dir_.c_str(), 0777);
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(RunAsUser([&] {
              // Going over the size limit normally kills the process with this signal; when it is
              // ignored, the write returns an error instead.
              std::signal(SIGXFSZ, SIG_IGN);
              // Eight bytes are half of the 16-byte record, so the write cannot complete.
              rlimit limit{8, 8};
              ::setrlimit(RLIMIT_FSIZE, &limit);
              return static_cast<int>(WriteConfigRecord(path, r));
            }),
            static_cast<int>(ConfigSaveResult::kWriteFailed));
  EXPECT_EQ(ReadBytes(path), old);
  // Only old.dat remains: a failed save also removes what it had begun to write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // The directory takes no new file.
  ::chmod(dir_.c_str(), 0555);
  // The file itself is writable (0666), yet the save fails and does not fall back to writing over
  // it in place, where an error could destroy the old settings.
  EXPECT_EQ(RunAsUser([&] { return static_cast<int>(WriteConfigRecord(path, r)); }),
            static_cast<int>(ConfigSaveResult::kOpenFailed));
  EXPECT_EQ(ReadBytes(path), old);

  // A read-only file is not replaced through a writable directory.
  ::chmod(dir_.c_str(), 0777);
  ::chmod(path.c_str(), 0444);
  // Replacing a file by renaming needs rights on the directory only, so the save has to respect
  // the file's own read-only mode by itself.
  EXPECT_EQ(RunAsUser([&] { return static_cast<int>(WriteConfigRecord(path, r)); }),
            static_cast<int>(ConfigSaveResult::kOpenFailed));
  EXPECT_EQ(ReadBytes(path), old);
}

}  // namespace
}  // namespace talvern
