/*
 * Translates failed system calls into DOS error numbers: a switch groups errno values under the
 * nearest DOS code, and a separate lookup decides whether a missing path lacks its file or its
 * directory. Unlisted errno values become a general failure, so a failure is never reported as 0.
 */
#include "platform/dos/dos_errors.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace talvern::platform {

uint16_t DosErrorFromErrno(int err, bool missing_directory) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return missing_directory ? dos_error::kPathNotFound : dos_error::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos_error::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return dos_error::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
      return dos_error::kAccessDenied;
    case EBADF:
      return dos_error::kInvalidHandle;
    case ENOMEM:
      return dos_error::kInsufficientMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return dos_error::kDiskFull;
    case EROFS:
      return dos_error::kWriteProtected;
    default:  // EIO and everything unmapped
      return dos_error::kGeneralFailure;
  }
}

uint16_t DosErrorForMissing(const char* path) {
  std::string dir(path);
  const auto slash = dir.find_last_of('/');
  if (slash == std::string::npos) return dos_error::kFileNotFound;
  // "in/a.txt" is cut to "in". For "/a.txt" the slash is at 0, so one character is kept and the
  // root is tested, not an empty string.
  dir.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  const bool dir_exists = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return dir_exists ? dos_error::kFileNotFound : dos_error::kPathNotFound;
}

}  // namespace talvern::platform
