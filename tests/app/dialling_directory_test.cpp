/*
 * Checks the text format of the dialling directory and how it is kept on disk. The first tests
 * work in memory: Parse turns a text into entries and a list of problems, the entries are looked
 * up or changed, and Format gives back a text that is compared as a whole. The later tests load
 * and save real files through a fixture that points XDG_CONFIG_HOME into a fresh temporary folder,
 * so the default path lies inside that folder.
 */
#include "app/dialling_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace talvern {
namespace {

struct LineCase {
  const char* line;
  const char* problem;  // a part of the reason; nullptr for a good entry
};

TEST(DiallingDirectoryTest, EachLineIsAnEntryOrAProblemWithItsReason) {
  // Good lines come first, then one or more lines for each reason to refuse. The fields are name,
  // target, framing and emulation, and just the first two are required.
  static constexpr LineCase kCases[] = {
      {"board | /dev/ttyUSB0 | 115200 8N1 | ansi", nullptr},
      {"board | /dev/ttyUSB0", nullptr},
      {"board | /dev/ttyUSB0 | | ", nullptr},
      {"bbs | bbs.example.org:23 | 2400 | plain | last=2027-01-04T09:48", nullptr},
      {"old | 5551234 | 300 7E1", nullptr},
      {"seq | exec:seq 300 \\| cat | 9600 8n2 | ANSI", nullptr},
      {"only-a-name", "expected NAME | LINE-OR-NUMBER"},
      {" | /dev/ttyS0", "needs a name"},
      {"x | ", "needs a line or a number"},
      {"x | tcp:nohost", "expected tcp:HOST:PORT"},
      {"x | exec:", "expected exec:COMMAND"},
      {"x | /dev/ttyS0 | fast", "rate and framing \"fast\""},
      {"x | /dev/ttyS0 | 9600 9N1", "rate and framing"},
      {"x | /dev/ttyS0 | 9600 8X1", "rate and framing"},
      {"x | /dev/ttyS0 | 9600 8N3", "rate and framing"},
      {"x | /dev/ttyS0 | 10", "rate and framing"},
      {"x | /dev/ttyS0 | 99999999", "rate and framing"},
      {"x | /dev/ttyS0 | 9600 | vt52", "emulation \"vt52\""},
      {"x | /dev/ttyS0 | | | note=a\x01z", "no control characters"},
  };
  for (const LineCase& c : kCases) {
    // A new list for each case, so the counts below belong to one line alone.
    std::vector<DirectoryProblem> problems;
    // None of these lines ends in a newline, so the table also shows that an unfinished last line
    // is read.
    const DiallingDirectory directory = DiallingDirectory::Parse(c.line, &problems);
    if (c.problem == nullptr) {
      EXPECT_EQ(directory.EntryCount(), 1u) << c.line;
      EXPECT_TRUE(problems.empty()) << c.line << ": " << (problems.empty() ? "" : problems[0].why);
    } else {
      EXPECT_EQ(directory.EntryCount(), 0u) << c.line;
      // An ASSERT, because the checks after it index problems[0], which must exist.
      ASSERT_EQ(problems.size(), 1u) << c.line;
      EXPECT_EQ(problems[0].line, 1) << c.line;
      EXPECT_NE(problems[0].why.find(c.problem), std::string::npos) << c.line << ": " << problems[0].why;
    }
  }
}

TEST(DiallingDirectoryTest, FieldsAreReadWithoutTheirBlanksAndWithTheirEscapes) {
  ASSERT_TRUE(DiallingDirectory::Parse("a | exec:x \\| y \\\\n").EntryCount() == 1);
  // In the file's text this target is exec:x \| y \\n. The escaped bar stays inside the field as a
  // bar, and the double backslash becomes one, so the result ends in a backslash and the letter n,
  // not in a newline.
  EXPECT_EQ(DiallingDirectory::Parse("a | exec:x \\| y \\\\n").Entry(0).target, "exec:x | y \\n");
  // A backslash before a character that needs no escape, here the m, is kept as it stands.
  EXPECT_EQ(DiallingDirectory::Parse("a | C:\\modem").Entry(0).target, "C:\\modem");
  const DiallingDirectory full = DiallingDirectory::Parse("seq | exec:a | 9600 7E2 |ansi | last=2027-01-04T09:48 "
                                                          "| colour=green | note");
  const DirectoryEntry& f = full.Entry(0);
  EXPECT_EQ(f.framing, "9600 7E2");
  EXPECT_EQ(f.emulation, "ansi");
  EXPECT_EQ(f.last_called, "2027-01-04T09:48");
  // The field last= is taken out into last_called; what else follows the emulation is kept in its
  // order, whether or not it has an equals sign.
  EXPECT_EQ(f.other_fields, (std::vector<std::string>{"colour=green", "note"}));
  const DirectoryFraming framing = ParseDirectoryFraming(f.framing);
  EXPECT_EQ(framing.baud, 9600);
  EXPECT_TRUE(framing.has_format);
  EXPECT_EQ(framing.data_bits, 7);
  // Even parity, the E of 7E2, is the number 2 here.
  EXPECT_EQ(framing.parity, 2);
  EXPECT_EQ(framing.stop_bits, 2);
  // A rate alone is valid, and has_format then tells the caller that no data bits, parity or stop
  // bits were given.
  EXPECT_FALSE(ParseDirectoryFraming("300").has_format);
}

TEST(DiallingDirectoryTest, BadLinesAreReportedWithTheirNumbersAndKeptOnSave) {
  const std::string text =
      "# my boards\n"
      "\n"
      "board | /dev/ttyUSB0 | 115200 8N1 | ansi | colour=green\n"
      "this line is wrong\n"
      "   # indented comment\r\n"
      "bbs | bbs.example.org:23 | | | last=2027-01-01T08:00 | x-future=1 | \n"
      "BOARD | /dev/ttyS1\n"
      "y | /dev/ttyS0 | 9600 | teletype\n";
  std::vector<DirectoryProblem> problems;
  DiallingDirectory directory = DiallingDirectory::Parse(text, &problems);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].line, 4);
  EXPECT_EQ(problems[1].line, 7);
  EXPECT_NE(problems[1].why.find("used already"), std::string::npos);
  EXPECT_EQ(problems[2].line, 8);
  ASSERT_EQ(directory.EntryCount(), 2u);
  EXPECT_EQ(directory.Find("Board"), 0u);
  EXPECT_EQ(directory.Find(" bbs "), 1u);
  EXPECT_FALSE(directory.Find("y"));

  // Only the entries are written anew; what we did not understand stays.
  directory.Entry(1).last_called = "2027-01-04T09:48";
  EXPECT_EQ(directory.Format(),
            "# my boards\n"
            "\n"
            "board | /dev/ttyUSB0 | 115200 8N1 | ansi | colour=green\n"
            "this line is wrong\n"
            "   # indented comment\r\n"
            "bbs | bbs.example.org:23 |  |  | last=2027-01-04T09:48 | x-future=1\n"
            "BOARD | /dev/ttyS1\n"
            "y | /dev/ttyS0 | 9600 | teletype\n");
}

TEST(DiallingDirectoryTest, EntriesAddedEditedAndRemovedRoundTrip) {
  DiallingDirectory directory = DiallingDirectory::Parse("# head\nfirst | /dev/ttyS0\n# tail\n");
  DirectoryEntry added;
  added.name = "pipe|name";
  // Holds both characters that need an escape; an unescaped bar would split the target into two
  // fields when the text is read again.
  added.target = "exec:sh -c 'seq 3 | cat' \\";
  added.framing = "9600 8N1";
  added.emulation = "plain";
  added.other_fields = {"k=v|w"};
  directory.Add(added);
  // Takes out just the line of the first entry; the comments around it stay, and the added entry
  // stands after them at the end.
  directory.Remove(0);
  const std::string text = directory.Format();
  EXPECT_EQ(text, "# head\n# tail\npipe\\|name | exec:sh -c 'seq 3 \\| cat' \\\\ | 9600 8N1 | plain | k=v\\|w\n");
  std::vector<DirectoryProblem> problems;
  const DiallingDirectory again = DiallingDirectory::Parse(text, &problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(again.EntryCount(), 1u);
  EXPECT_EQ(again.Entry(0), added);
}

TEST(DiallingDirectoryTest, TargetsThatNameALineAreToldFromNumbers) {
  // The prefix decides: tcp:h:23 is a line to open, while a bare host and port, as in the second
  // list, is a number for the modem to dial.
  for (const char* line : {"/dev/ttyUSB0", "pty", "tcp:h:23", "listen:2323", "exec:sh", "modem", "modem,x", "loopback"}) {
    EXPECT_TRUE(DirectoryTargetIsLine(line)) << line;
  }
  for (const char* number : {"5551234", "bbs.example.org:23", "127.0.0.1:2323", "ATDT 1234"}) {
    EXPECT_FALSE(DirectoryTargetIsLine(number)) << number;
  }
}

class DirectoryFileTest : public ::testing::Test {
 protected:
  DirectoryFileTest() {
    char pattern[] = "/tmp/talvern-dir-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    dir_ = ::mkdtemp(pattern);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) saved_ = old;
    // Kept apart from saved_ so that a variable that was set but empty is not mistaken for one
    // that was not set.
    had_ = old != nullptr;
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  // Runs even when an ASSERT has ended the test early, so the environment is restored and the
  // folder removed in that case too.
  ~DirectoryFileTest() override {
    if (had_) {
      ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(dir_);
  }
  // Reads the bytes without newline translation. A file that cannot be opened gives an empty
  // string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string dir_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(DirectoryFileTest, TheFileLivesInTheConfigFolderWhichSavingMakes) {
  const std::string path = DirectoryFilePath();
  EXPECT_EQ(path, dir_ + "/config/talvern/directory");
  DiallingDirectory directory;
  std::vector<DirectoryProblem> problems;
  std::string error;
  ASSERT_TRUE(LoadDirectoryFile(path, directory, problems, error)) << error;  // missing: empty
  EXPECT_EQ(directory.EntryCount(), 0u);
  directory.Add({"a", "/dev/ttyS0", "", "", "", {}});
  ASSERT_TRUE(SaveDirectoryFile(path, directory, error)) << error;
  // The empty framing and emulation are still written, which leaves a blank at the end of the
  // line; an empty date adds no field.
  EXPECT_EQ(Read(path), "a | /dev/ttyS0 |  | \n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. A newly made file is for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  int files = 0;
  for (const auto& ignored : std::filesystem::directory_iterator(dir_ + "/config/talvern")) {
    (void)ignored;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(DirectoryFileTest, SavingThroughALinkKeepsTheLinkAndTheFilesMode) {
  std::filesystem::create_directories(dir_ + "/config/talvern");
  const std::string real = dir_ + "/shared-directory";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mode is set and the file loaded.
  std::ofstream(real) << "# shared\n";
  ::chmod(real.c_str(), 0644);
  const std::string path = DirectoryFilePath();
  std::filesystem::create_symlink(real, path);
  DiallingDirectory directory;
  std::vector<DirectoryProblem> problems;
  std::string error;
  ASSERT_TRUE(LoadDirectoryFile(path, directory, problems, error)) << error;
  directory.Add({"b", "pty", "", "", "", {}});
  ASSERT_TRUE(SaveDirectoryFile(path, directory, error)) << error;
  // Replacing the path itself with a new file would have turned the link into a regular file and
  // left the shared one without the entry.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(Read(real), "# shared\nb | pty |  | \n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DirectoryFileTest, AFileThatCannotBeReadOrWrittenSaysSo) {
  DiallingDirectory directory;
  std::vector<DirectoryProblem> problems;
  std::string error;
  EXPECT_FALSE(LoadDirectoryFile(dir_, directory, problems, error));  // a folder
  EXPECT_NE(error.find(dir_), std::string::npos);
  // Emptied so that the next check cannot pass on the text of the first failure.
  error.clear();
  EXPECT_FALSE(SaveDirectoryFile(dir_ + "/no/such/folder/directory", directory, error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace talvern
