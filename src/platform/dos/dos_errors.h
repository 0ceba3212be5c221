#pragma once
// DOS error numbers as the platform's file layer returns them.
#include <cstdint>

namespace talvern::platform {

namespace dos_error {
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kPathNotFound = 3;
inline constexpr uint16_t kTooManyOpenFiles = 4;
inline constexpr uint16_t kAccessDenied = 5;
inline constexpr uint16_t kInvalidHandle = 6;
inline constexpr uint16_t kInsufficientMemory = 8;
inline constexpr uint16_t kNoMoreFiles = 18;
inline constexpr uint16_t kDiskFull = 101;
inline constexpr uint16_t kWriteProtected = 150;
inline constexpr uint16_t kGeneralFailure = 162;
}  // namespace dos_error

// Maps an errno value to its DOS error number. `missing_directory` tells an
// ENOENT caused by a missing directory part (3) from a missing file (2).
uint16_t DosErrorFromErrno(int err, bool missing_directory = false);

// ENOENT for `path`: 3 when its directory part does not exist, 2 otherwise.
uint16_t DosErrorForMissing(const char* path);

}  // namespace talvern::platform
