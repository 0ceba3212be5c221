/*
 * Checks which shell program is chosen and that running it leaves the screen as it was. ScopedEnv
 * sets the variables for one block, so a test can point COMSPEC at a small script or at a path
 * that does not exist. The screen is recorded before DosShellCommand and compared after it
 * returns.
 */
#include "app/dos_shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app_fixture.h"

namespace talvern::apptest {
namespace {

class ScopedEnv {
 public:
  // Copies the old value before changing the variable, since the pointer from getenv may not
  // survive setenv. A null value removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.empty()) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, old_.c_str(), 1);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object. String literals do.
  const char* name_;
  std::string old_;
};

TEST(DosShellTest, TheShellIsComspecThenShellThenBinSh) {
  {
    ScopedEnv comspec("COMSPEC", "/usr/bin/comspec-shell");
    ScopedEnv shell("SHELL", "/bin/other");
    EXPECT_EQ(ShellProgram(), "/usr/bin/comspec-shell");
  }
  {
    // An empty COMSPEC is passed over like a missing one.
    ScopedEnv comspec("COMSPEC", "");
    ScopedEnv shell("SHELL", "/bin/other");
    EXPECT_EQ(ShellProgram(), "/bin/other");
  }
  ScopedEnv comspec("COMSPEC", nullptr);
  ScopedEnv shell("SHELL", nullptr);
  EXPECT_EQ(ShellProgram(), "/bin/sh");
}

class DosShellCommandTest : public AppTest {
 protected:
  void SetUp() override { OpenDefaults(); }
};

TEST_F(DosShellCommandTest, RunsTheShellAndPutsTheScreenBack) {
  // The "shell" records that it ran.
  const std::string script = Path("shell.sh");
  {
    // The stream closes at the end of this block, so the script is complete on disk before it is
    // run.
    std::ofstream out(script);
    out << "#!/bin/sh\necho ran > " << Path("ran") << "\n";
  }
  ::chmod(script.c_str(), 0755);
  ScopedEnv comspec("COMSPEC", script.c_str());

  platform::Screen().WriteAt(1, 1, "banner", 0x70);
  platform::Screen().WriteText("terminal text");
  const int column = platform::Screen().CursorColumn();
  const int row = platform::Screen().CursorRow();
  std::vector<std::string> before;
  for (int r = 1; r <= 25; ++r) before.push_back(Row(r));

  DosShellCommand();

  std::ifstream ran(Path("ran"));
  std::string word;
  ran >> word;
  EXPECT_EQ(word, "ran");
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(Row(r), before[static_cast<std::size_t>(r - 1)]) << r;
  EXPECT_EQ(platform::Screen().CursorColumn(), column);
  EXPECT_EQ(platform::Screen().CursorRow(), row);
  // The text window is the terminal window again.
  EXPECT_EQ(platform::Screen().WindowTop(), 2);
  EXPECT_EQ(platform::Screen().WindowBottom(), 22);
}

TEST_F(DosShellCommandTest, AShellThatCannotStartChangesNothing) {
  ScopedEnv comspec("COMSPEC", "/no/such/shell");
  platform::Screen().WriteText("kept");
  DosShellCommand();
  // Row 2 is the top of the terminal window, where the first text lands.
  EXPECT_EQ(Row(2).substr(0, 4), "kept");
}

}  // namespace
}  // namespace talvern::apptest
