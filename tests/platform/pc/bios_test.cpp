/*
 * Checks the model and submodel that the BIOS calls report, first by default, then under a
 * substituted identity, and again after a reset.
 */
#include "platform/pc/bios.h"

#include <gtest/gtest.h>

namespace talvern::platform {
namespace {

TEST(BiosTest, AnswersAsAPs2AndCanPlayAnotherMachine) {
  EXPECT_EQ(BiosModelByte(), 0xFC);
  BiosConfigurationResult config = BiosSystemConfiguration();
  EXPECT_FALSE(config.carry);
  // The first two bytes form a little-endian word: 8 | (0 << 8) = 8.
  EXPECT_EQ(config.table[0] | (config.table[1] << 8), 8);
  EXPECT_EQ(config.table[kConfigModelOffset], 0xFC);
  EXPECT_GE(config.table[kConfigSubmodelOffset], 3);
  SetBiosIdentity(0xFC, 0xFC, 2);
  config = BiosSystemConfiguration();
  EXPECT_EQ(config.table[kConfigSubmodelOffset], 2);
  SetBiosIdentity(0xFF, 0xFF, 0);
  EXPECT_EQ(BiosModelByte(), 0xFF);
  // A substituted identity stays in force across calls until this reset.
  ResetBiosIdentity();
  EXPECT_EQ(BiosSystemConfiguration().table[kConfigSubmodelOffset], kPs2Submodel);
}

}  // namespace
}  // namespace talvern::platform
