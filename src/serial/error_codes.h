/*
 * Defines the 16-bit outcome code that ports, modems and protocols share, and the arithmetic
 * between its plain and its reported form. One number thus says both what happened and whether it
 * was reported. Comparing LastStatus directly with a named constant matches the plain form only;
 * going through BaseCode or the Is tests matches both. ErrorMessage accepts either form.
 */
#pragma once
// Outcome codes: 0 is success; a base code + 10000 marks one reported through
// a port's ReportError. LastStatus carries the outcome of every operation.
#include <cstdint>

#include "platform/support/fixed_string.h"

namespace talvern {

using ErrorCode = uint16_t;

// Base codes have to stay below this value, or the remainder in BaseCode would change them. The
// highest one named here is 9974.
inline constexpr ErrorCode kReportedOffset = 10000;

// Set to 0 on entry and to the outcome on return by every port, modem and
// protocol operation. One per thread, so two engines can talk to each other
// inside one test process.
extern thread_local ErrorCode LastStatus;

// Takes 12923 to 2923 and leaves 2923 as it is, so it can be applied to a code in either form.
constexpr ErrorCode BaseCode(ErrorCode code) { return code % kReportedOffset; }
// Expects a base code: 2923 becomes 12923. The sum is an int cut back to 16 bits, which loses
// nothing while the base is below 10000.
constexpr ErrorCode Reported(ErrorCode base) { return static_cast<ErrorCode>(base + kReportedOffset); }

String255 ErrorMessage(ErrorCode code);

namespace ecode {
inline constexpr ErrorCode kOk = 0;
inline constexpr ErrorCode kFileNotFound = 2;
inline constexpr ErrorCode kPathNotFound = 3;
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kInsufficientMemory = 8;
inline constexpr ErrorCode kNoMoreFiles = 18;
inline constexpr ErrorCode kReadBeyondEof = 100;
inline constexpr ErrorCode kDiskFull = 101;
inline constexpr ErrorCode kNoSlots = 2900;
inline constexpr ErrorCode kOverrun = 2901;
inline constexpr ErrorCode kParityError = 2902;
inline constexpr ErrorCode kFramingError = 2903;
inline constexpr ErrorCode kBlockShort = 2920;
inline constexpr ErrorCode kBufferFull = 2921;
inline constexpr ErrorCode kNoChars = 2922;
inline constexpr ErrorCode kTimeout = 2923;
inline constexpr ErrorCode kStringShort = 2924;
inline constexpr ErrorCode kStringTooLong = 2925;
inline constexpr ErrorCode kUserAbort = 2926;
inline constexpr ErrorCode kNoModemCommand = 2931;
inline constexpr ErrorCode kBadPortNumber = 8900;
inline constexpr ErrorCode kOutOfRange = 8901;
inline constexpr ErrorCode kBadBaud = 8903;
inline constexpr ErrorCode kProgrammingError = 8904;
inline constexpr ErrorCode kNoDeviceLayer = 8905;
inline constexpr ErrorCode kNoUart = 8906;
inline constexpr ErrorCode kNotBuffered = 8910;
inline constexpr ErrorCode kInitFailed = 9900;
inline constexpr ErrorCode kInitCanceled = 9901;
inline constexpr ErrorCode kCancelRequested = 9902;
inline constexpr ErrorCode kDuplicateBlock = 9903;
inline constexpr ErrorCode kWrongBlock = 9904;
inline constexpr ErrorCode kDirNotFound = 9905;
inline constexpr ErrorCode kNoMatchingFiles = 9906;
inline constexpr ErrorCode kLongPacket = 9907;
inline constexpr ErrorCode kEndOfFile = 9908;
inline constexpr ErrorCode kHandshake = 9909;
inline constexpr ErrorCode kFileRenamed = 9910;
inline constexpr ErrorCode kFileExists = 9911;
inline constexpr ErrorCode kBadFileSize = 9912;
inline constexpr ErrorCode kBadDate = 9913;
inline constexpr ErrorCode kUnexpectedChar = 9914;
inline constexpr ErrorCode kBadCheck = 9915;
inline constexpr ErrorCode kNoSearchMask = 9916;
inline constexpr ErrorCode kNoReceiveName = 9917;
inline constexpr ErrorCode kAsciiReceive = 9918;
inline constexpr ErrorCode kFileRejected = 9919;
inline constexpr ErrorCode kTooManyErrors = 9920;
// Numbered above the modem codes that follow. The order here has no effect, unlike that of the
// message table, which must ascend.
inline constexpr ErrorCode kNoValidBlock = 9970;
inline constexpr ErrorCode kLineDropped = 9971;
inline constexpr ErrorCode kHungUpBeforeEndAck = 9972;
inline constexpr ErrorCode kNameNotEnded = 9973;
inline constexpr ErrorCode kNoBatchEnd = 9974;
// Nonzero does not always mean failure in this group: 9941 stands for the modem's CONNECT
// response.
inline constexpr ErrorCode kModemUnexpected = 9940;
inline constexpr ErrorCode kModemConnect = 9941;
inline constexpr ErrorCode kModemRing = 9942;
inline constexpr ErrorCode kModemNoCarrier = 9943;
inline constexpr ErrorCode kModemNoDialtone = 9944;
inline constexpr ErrorCode kModemBusy = 9945;
inline constexpr ErrorCode kModemNoAnswer = 9947;
inline constexpr ErrorCode kModemError = 9950;
}  // namespace ecode

// Compares the base code, so 2926 and 12926 both match; the two tests below work the same way.
constexpr bool IsUserAbort(ErrorCode s) { return BaseCode(s) == ecode::kUserAbort; }
constexpr bool IsCancel(ErrorCode s) { return BaseCode(s) == ecode::kCancelRequested; }
constexpr bool IsTimeout(ErrorCode s) { return BaseCode(s) == ecode::kTimeout; }

}  // namespace talvern
