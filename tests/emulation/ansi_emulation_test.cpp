#include "emulation/ansi_emulation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"

namespace talvern {
namespace {

// The ANSI emulator behind the interface, on the program's screen inside the
// terminal window (rows 2-22).
class AnsiEmulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetScreen();
    screen().Window(1, 2, 80, 22);
    emulation().Reset();
    emulation().ScrollOffHook = [this](const platform::ScreenCell* row, int columns) {
      std::string text;
      for (int i = 0; i < columns; ++i) text.push_back(static_cast<char>(row[i].ch));
      scrolled_.push_back(text);
    };
  }
  void TearDown() override { emulation().ScrollOffHook = nullptr; }
  static platform::TextScreen& screen() { return platform::Screen(); }
  static Emulation& emulation() { return ScreenAnsiEmulation(); }
  static void Feed(const std::string& bytes) {
    emulation().Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  std::vector<std::string> scrolled_;
};

TEST_F(AnsiEmulationTest, ASequenceSplitBetweenBlocksIsCarriedOut) {
  Feed("\x1b[1;3");
  Feed("1mR\x1b");
  Feed("[0mn");
  EXPECT_EQ(screen().CellAt(1, 2), (platform::ScreenCell{'R', 0x0C}));
  EXPECT_EQ(screen().CellAt(2, 2), (platform::ScreenCell{'n', 0x07}));
}

TEST_F(AnsiEmulationTest, RowsLeavingTheTopOfTheWindowReachTheHookInOrder) {
  Feed("first\r\n");
  for (int row = 2; row < 21; ++row) Feed("\r\n");
  EXPECT_TRUE(scrolled_.empty());  // the cursor reached the last row, nothing left yet
  Feed("\x1b[21;1Hlast\r\n");
  ASSERT_EQ(scrolled_.size(), 1u);
  EXPECT_EQ(scrolled_[0], "first" + std::string(75, ' '));
  // A glyph in the last column of the last row wraps at once and scrolls.
  Feed("\x1b[21;80H*");
  ASSERT_EQ(scrolled_.size(), 2u);
  EXPECT_EQ(scrolled_[1], std::string(80, ' '));
  EXPECT_EQ(screen().RowBytes(20).substr(0, 4), "last");
  // Moves on the last row scroll nothing.
  Feed("\r\b\t");
  EXPECT_EQ(scrolled_.size(), 2u);
}

TEST_F(AnsiEmulationTest, ResetGivesTheAttributeAndSavedCursorOfTheStart) {
  Feed("\x1b[5;5H\x1b[s\x1b[7;1;31m\x1b[3");
  emulation().Reset();
  Feed("\x1b[uA");
  EXPECT_EQ(screen().CellAt(1, 2), (platform::ScreenCell{'A', 0x07}));
}

TEST_F(AnsiEmulationTest, NamesItsTerminal) {
  EXPECT_EQ(emulation().Name(), "ANSI");
  EXPECT_EQ(emulation().TerminalType(), "ansi");
  EXPECT_TRUE(emulation().KeySequence({0, platform::scan::Up}).empty());
}

}  // namespace
}  // namespace talvern
