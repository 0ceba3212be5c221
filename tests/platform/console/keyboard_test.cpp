/*
 * Tests the keyboard functions with scripted queues in place of a real keyboard. A ScopedKeySource
 * makes the free functions KeyPressed and ReadKey use its queue until it is destroyed, so scopes
 * must nest.
 */
#include "platform/console/keyboard.h"

#include <gtest/gtest.h>

namespace talvern::platform {
namespace {

TEST(ScriptedKeysTest, DeliversCharactersAndExtendedKeysInOrder) {
  ScriptedKeys keys("ab");
  keys.PushExtended(scan::PgDn);
  keys.Push(3);
  ScopedKeySource scope(keys);
  // An extended key counts as two bytes, 0 and the scan code, and takes two ReadKey calls.
  EXPECT_EQ(keys.Pending(), 5u);
  const uint8_t expected[] = {'a', 'b', 0, scan::PgDn, 3};
  for (uint8_t want : expected) {
    ASSERT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKey(), want);
  }
  EXPECT_FALSE(KeyPressed());
  EXPECT_EQ(keys.Underruns(), 0);
  EXPECT_EQ(ReadKey(), 27);  // ran out: Esc, counted
  EXPECT_EQ(keys.Underruns(), 1);
}

TEST(ScriptedKeysTest, IdlePollsDelayAKeyForKeyPressedButNotForReadKey) {
  ScriptedKeys keys;
  keys.PushIdlePolls(2);
  keys.Push('x');
  keys.PushIdlePolls(1);
  keys.Push('y');
  // Each idle poll uses up one false answer. ReadKey skips the one that is still queued before
  // 'y'.
  EXPECT_FALSE(keys.KeyPressed());
  EXPECT_FALSE(keys.KeyPressed());
  EXPECT_TRUE(keys.KeyPressed());
  EXPECT_EQ(keys.ReadKey(), 'x');
  EXPECT_EQ(keys.ReadKey(), 'y');
  EXPECT_EQ(keys.Pending(), 0u);
}

TEST(ScriptedKeysTest, ScopeRestoresThePreviousSource) {
  ScriptedKeys outer("o"), inner("i");
  ScopedKeySource a(outer);
  {
    ScopedKeySource b(inner);
    EXPECT_EQ(ReadKey(), 'i');
  }
  EXPECT_EQ(ReadKey(), 'o');
}

TEST(AltScanCodeTest, LettersAndDigits) {
  EXPECT_EQ(AltScanCode('d'), 0x20);
  EXPECT_EQ(AltScanCode('X'), 0x2D);
  EXPECT_EQ(AltScanCode('q'), 0x10);
  EXPECT_EQ(AltScanCode('m'), 0x32);
  EXPECT_EQ(AltScanCode('1'), 0x78);
  EXPECT_EQ(AltScanCode('9'), 0x80);
  EXPECT_EQ(AltScanCode('0'), 0x81);
  // 0 means that the character has no Alt code here.
  EXPECT_EQ(AltScanCode('-'), 0);
}

}  // namespace
}  // namespace talvern::platform
