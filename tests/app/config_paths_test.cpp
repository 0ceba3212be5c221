/*
 * Checks which path is chosen for the configuration file and how the user's folder for it is
 * created. ScopedVariable changes XDG_CONFIG_HOME or HOME for one scope, and the fixture moves
 * into a new temporary folder so that no TALVERN.DAT lying about can change the answer.
 * Environment and current folder belong to the whole process, so these tests must not run side by
 * side in one process.
 */
#include "app/config_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace talvern {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one test and puts it back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because a later setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // A variable that did not exist before is removed again, not left behind with a value.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talvern-config-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The process leaves the folder before it is deleted; otherwise later tests would start in one
    // that is gone.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(ConfigPathsTest, FolderFollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/talvern"},
      {"/x/conf/", "/home/u", "/x/conf/talvern"},
      {std::nullopt, "/home/u", "/home/u/.config/talvern"},
      {"", "/home/u", "/home/u/.config/talvern"},
      {"relative/conf", "/home/u", "/home/u/.config/talvern"},  // a relative one is ignored
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "relative", ""},
  };
  for (const Case& c : cases) {
    // Both live for one pass of the loop, so each case starts from the original environment.
    ScopedVariable xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(UserConfigDirectory(), c.expected) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST_F(ConfigPathsTest, TheCurrentFoldersFileComesFirstElseTheUsersFolder) {
  ScopedVariable xdg("XDG_CONFIG_HOME", dir_ + "/conf");
  // The path comes back although no such file exists yet.
  EXPECT_EQ(DefaultConfigPath(), dir_ + "/conf/talvern/TALVERN.DAT");
  std::ofstream(dir_ + "/TALVERN.DAT") << "x";
  EXPECT_EQ(DefaultConfigPath(), "TALVERN.DAT");
}

TEST_F(ConfigPathsTest, WithoutAnyFolderTheCurrentOneIsUsed) {
  ScopedVariable xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedVariable home("HOME", std::nullopt);
  EXPECT_EQ(DefaultConfigPath(), "TALVERN.DAT");
  EXPECT_FALSE(MakeUserConfigDirectory());
}

TEST_F(ConfigPathsTest, MakingTheFolderMakesItsParentsPrivately) {
  ScopedVariable xdg("XDG_CONFIG_HOME", dir_ + "/a/b");
  ASSERT_TRUE(MakeUserConfigDirectory());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b/talvern").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeUserConfigDirectory());  // already there

  std::ofstream(dir_ + "/file") << "x";
  // Shadows the earlier value; destruction in reverse order restores that one first and then the
  // original. A regular file stands where a parent folder is needed, so creation must fail.
  ScopedVariable blocked("XDG_CONFIG_HOME", dir_ + "/file");
  EXPECT_FALSE(MakeUserConfigDirectory());
}

}  // namespace
}  // namespace talvern
