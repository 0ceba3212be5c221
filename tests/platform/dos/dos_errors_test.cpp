/*
 * Checks how host error codes and missing paths become DOS error numbers, where 2 means that the
 * file is missing and 3 that the path is.
 */
#include "platform/dos/dos_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace talvern::platform {
namespace {

TEST(DosErrorsTest, ErrnoMapsToDosNumbers) {
  const std::pair<int, uint16_t> cases[] = {
      {0, 0},        {ENOENT, 2},   {ENOTDIR, 3},  {ENAMETOOLONG, 3}, {ELOOP, 3},  {EMFILE, 4},
      {ENFILE, 4},   {EACCES, 5},   {EPERM, 5},    {EISDIR, 5},       {EBUSY, 5},  {ETXTBSY, 5},
      {EBADF, 6},    {ENOMEM, 8},   {ENOSPC, 101}, {EDQUOT, 101},     {EFBIG, 101}, {EROFS, 150},
      {EIO, 162},    {EINVAL, 162}, {EXDEV, 162},
  };
  for (auto [err, dos] : cases) EXPECT_EQ(DosErrorFromErrno(err), dos) << err;
  // With the flag set, a missing entry counts as a missing path.
  EXPECT_EQ(DosErrorFromErrno(ENOENT, true), 3);
}

TEST(DosErrorsTest, MissingDirectoryIsPathNotFound) {
  EXPECT_EQ(DosErrorForMissing("/tmp/no-such-file-talvern"), 2);
  EXPECT_EQ(DosErrorForMissing("/no-such-dir-talvern/file"), 3);
  // A bare name has no directory part that could be missing.
  EXPECT_EQ(DosErrorForMissing("plain"), 2);
}

}  // namespace
}  // namespace talvern::platform
