// A host that pushes files the user never asked for: dot-files, a name the
// user already has, and a resume onto a file of the user's. The download
// folder keeps everything it held; the new data goes beside it.
#include <sys/wait.h>

#include "app/talvern_e2e_fixture.h"

namespace talvern::e2e {
namespace {

struct Pushed {
  std::string name;
  std::string mine;    // "" : the user has no such file
  std::string theirs;  // what the host sends
  std::string stored;  // where the host's data must land
};

std::vector<Pushed> HostilePush() {
  const std::string notes = "my notes\n";
  return {
      {".bashrc", "# my shell\n", "touch ~/PWNED\n", "_bashrc"},
      {".profile", "", "touch ~/PWNED-too\n", "_profile"},
      {"report.txt", "my report\n", "EVIL REPORT\n", "report.txt.1"},
      // Longer than the user's file: `sz -r` asks to resume at its end.
      {"notes.txt", notes, notes + std::string(55, '\n') + "APPENDED\n", "notes.txt.1"},
  };
}

class ExistingFilesE2eTest : public TalvernE2eTest {
 protected:
  // The user's download folder and the host's files in far/.
  void Prepare() {
    fs::create_directory(InDir("far"));
    for (const Pushed& f : HostilePush()) {
      if (!f.mine.empty()) std::ofstream(InDir(f.name), std::ios::binary) << f.mine;
      std::ofstream(InDir("far/" + f.name), std::ios::binary) << f.theirs;
    }
    std::ofstream(InDir("fast.dat"), std::ios::binary)
        << std::string("\x74\x76\x00\x00\xC2\x01\x00\x00\x08\x01\x00\x00\x0A\x00\x77\x00", 16);
  }
  std::string Names() const {
    std::string names;
    for (const Pushed& f : HostilePush()) names += " " + f.name;
    return names;
  }
  void ExpectNothingReplaced() {
    for (const Pushed& f : HostilePush()) {
      if (f.mine.empty()) {
        EXPECT_FALSE(fs::exists(InDir(f.name))) << f.name << ": never a hidden file";
      } else {
        EXPECT_EQ(ReadFile(InDir(f.name)), f.mine) << f.name;
      }
    }
  }
};

TEST_F(ExistingFilesE2eTest, AutoStartKeepsEveryFileAndStoresTheNewOnesBeside) {
  Prepare();
  // A banner, then the batch, with no key pressed.
  StartTalvern("--com1=" + Quote("exec:printf 'Welcome to the board\\r\\n'; cd far && exec sz -q -r" + Names()) +
               " fast.dat");
  ASSERT_TRUE(tmux_.WaitFor("Download complete; saved as _bashrc, _profile, report.txt.1, notes.txt.1", 60))
      << tmux_.Capture();
  ExpectNothingReplaced();
  for (const Pushed& f : HostilePush()) EXPECT_EQ(ReadFile(InDir(f.stored)), f.theirs) << f.stored;
}

TEST_F(ExistingFilesE2eTest, AutoStartShowsTheFolderFilesGoTo) {
  Prepare();
  // The opening of a ZMODEM sender (ZRQINIT), then nothing.
  StartTalvern("--com1=" + Quote("exec:printf 'Welcome\\r\\n**\\030B00000000000000\\r\\212\\021'; exec sleep 60") +
               " fast.dat");
  EXPECT_TRUE(tmux_.WaitFor("File area: " + fs::canonical(Dir()).string(), 30)) << tmux_.Capture();
}

TEST_F(ExistingFilesE2eTest, TalvernXferWithoutOptionsRefusesThemAll) {
  Prepare();
  fs::remove(InDir("far/.profile"));  // only what the user has
  const std::string cmd = "cd " + Quote(Dir()) + " && timeout -s KILL 60 " +
                          Quote(std::string(TALVERN_BINARY_DIR) + "/talvern-xfer") +
                          " receive -p zmodem --dir . --line " +
                          Quote("exec:cd far && exec sz -q -r .bashrc report.txt notes.txt") +
                          " </dev/null >/dev/null 2>xfer.log";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc)) << ReadFile(InDir("xfer.log"));
  EXPECT_NE(WEXITSTATUS(rc), 0) << ReadFile(InDir("xfer.log"));
  ExpectNothingReplaced();
  for (const char* name : {"_bashrc", "report.txt.1", "notes.txt.1"}) EXPECT_FALSE(fs::exists(InDir(name))) << name;
  const std::string log = ReadFile(InDir("xfer.log"));
  for (const char* name : {"_bashrc", "report.txt", "notes.txt"}) {
    EXPECT_NE(log.find(std::string("refused ./") + name), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace talvern::e2e
