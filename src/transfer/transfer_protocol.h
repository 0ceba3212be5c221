#pragma once
// The abstract protocol engine: what every engine shares. Transfer state,
// callbacks, file choice and naming, the 8 KB file window, the ends of a
// per-file loop, cancels and waits. Engines derive from it and supply their
// batches, their check and their cancel; the XMODEM family's blocks and
// block handshakes live in XmodemEngine.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dos/dos_files.h"
#include "serial/comm_port.h"
#include "serial/error_codes.h"
#include "serial/tick_timer.h"
#include "transfer/block_check.h"
#include "transfer/header_fields.h"

namespace talvern {

enum class ProtocolType : uint8_t {
  Xmodem = 0,
  XmodemCRC = 1,
  Xmodem1K = 2,
  Xmodem1KG = 3,
  Ymodem = 4,
  YmodemG = 5,
  Zmodem = 6,
  Kermit = 7,
  Ascii = 8,
  UserProt1 = 9,
  UserProt2 = 10,
  UserProt3 = 11,
};
// Inside the engines the fields ProtocolType and CheckType hide the type
// names; these aliases name the types there.
using Protocol = ProtocolType;
using Check = CheckType;

// "Xmodem", "XmodemCRC", ... "UserProt3"; "" past the table.
std::string_view ProtocolTypeName(ProtocolType type);

namespace transfer_option {
inline constexpr uint16_t kSendWithPath = 0x0001;
inline constexpr uint16_t kKeepReceivedPath = 0x0002;
inline constexpr uint16_t kStopAtCtrlZ = 0x8000;
}  // namespace transfer_option

enum class LogCode : uint8_t {
  ReceiveStarting = 0,
  FileReceived = 1,
  ReceiveFailed = 2,
  ReceiveSkipped = 3,
  TransmitStarting = 4,
  FileSent = 5,
  TransmitFailed = 6,
  FileSkippedByReceiver = 7,
  // A Kermit peer's text for the user (an X packet); the engine holds it.
  TextReceived = 8,
};

inline constexpr uint8_t PadChar = 0x1A;
inline constexpr uint16_t DefaultOptions = 0;
inline constexpr uint16_t LockedOptions = 0;
inline constexpr std::size_t kFileWindowSize = 8192;
inline constexpr std::size_t kBlockBufferSize = 1024;

// ExistingFileRule values.
namespace existing_file {
inline constexpr uint8_t kRefuse = 0;
inline constexpr uint8_t kRename = 1;
inline constexpr uint8_t kOverwrite = 2;
// An existing file is kept; the new one goes under the first free name of
// NAME.1, NAME.2 ... (the terminal's rule: nothing the user has is touched).
inline constexpr uint8_t kFreeName = 3;
}  // namespace existing_file

class TransferProtocol {
 public:
  using StatusProcType = std::function<void(TransferProtocol& p, bool starting, bool ending)>;
  using LogProcType = std::function<void(TransferProtocol& p, LogCode code)>;
  using AcceptFuncType = std::function<bool(TransferProtocol& p)>;
  using NextNameFuncType = std::function<bool(TransferProtocol& p, std::string& name)>;

  TransferProtocol(CommPort& port, uint16_t options);
  virtual ~TransferProtocol();
  TransferProtocol(const TransferProtocol&) = delete;
  TransferProtocol& operator=(const TransferProtocol&) = delete;

  // Setters; they take effect for the next transfer.
  void InstallProgressProc(StatusProcType proc);
  void InstallLogProc(LogProcType proc);
  void SetSendMask(std::string_view mask);
  void SetReceiveName(std::string_view name);
  void SetReceiveDir(std::string_view dir);
  void SetStartTiming(uint16_t wait, uint8_t retries);
  void SetExistingFileRule(uint8_t rule) { ExistingFileRule = rule; }
  void SetLineRate(int32_t baud);
  void EnableOptions(uint16_t bits) { Options = static_cast<uint16_t>(Options | (bits & ~LockedOptions)); }
  void DisableOptions(uint16_t bits) { Options = static_cast<uint16_t>(Options & ~(bits & ~LockedOptions)); }

  // Accessors. The counters themselves are the public fields below; these
  // are what the progress display shows, clamped to 32 bits.
  std::string CurrentFileName() const;
  int32_t ShownFileSize() const;
  int32_t BytesDone();
  int32_t BytesLeft();
  uint16_t BlockNumber();

  // Virtual operations, in slot order. Those without a body are what each
  // protocol must provide.
  virtual void SendFiles() = 0;
  virtual void ReceiveFiles() = 0;
  virtual int64_t EstimateSeconds(int64_t size);
  virtual void UpdateBlockCheck(uint8_t c) = 0;
  virtual void SendCancel() = 0;
  virtual bool NextFile(std::string& name);
  virtual void OpenSendFile();
  virtual bool ReadSendBlock(uint8_t* block, uint16_t& count);
  virtual void CloseSendFile();
  virtual void OpenReceiveFile();
  virtual bool WriteReceiveBlock(const uint8_t* block, uint16_t count);
  virtual void CloseReceiveFile();
  virtual void AbortTransfer();
  // Carrier was there when the transfer began and is gone now: the far end
  // hung up (a child that ended, a closed connection, DCD dropped). A far
  // end that had already gone for good counts as there at the start: its
  // end may come a moment before the transfer does.
  bool LineDropped();

  virtual void ReportProgress(bool starting, bool ending);

  // The default NextNameFunc: the files matching SendMask, sorted.
  bool NextFromMask(std::string& name);
  // Block check of a file's first `length` bytes (0: all) with the engine's
  // check, from 0xFFFFFFFF, not inverted.
  uint32_t FileCheckValue(std::string_view name, int64_t length);

  // Fields, in the engine's order. Sizes, offsets and dates are 64-bit.
  CommPort* Port;
  talvern::ProtocolType ProtocolType = Protocol::Xmodem;
  int64_t FileSize = 0;
  int64_t FileDate = 0;  // packed DOS form (ZMODEM receiver: seconds since 1970)
  StatusProcType StatusProc;
  bool BatchCapable = false;
  uint32_t CheckValue = 0;
  talvern::CheckType CheckType = Check::NoCheck;
  uint16_t StartWait = 182;
  uint8_t StartRetries = 10;
  uint16_t BlockLen = 128;
  uint16_t BlockNum = 0;
  uint16_t Options = 0;
  uint16_t OutputWait = 1092;
  std::string PathName;  // as the file system names it; never cut
  NextNameFuncType NextNameFunc;
  bool FirstSearch = true;
  std::string ReceiveDir;
  LogProcType LogProc;
  AcceptFuncType AcceptFunc;
  int64_t BytesToGo = 0;
  int64_t BytesSoFar = 0;
  // Where this transfer of the file began: a resume's offset, else 0. The
  // data that crossed the line is what lies beyond it.
  int64_t StartOffset = 0;
  uint16_t BlockErrors = 0;
  uint16_t TotalErrors = 0;
  TickTimer TransferTimer;
  int32_t ElapsedTicks = 0;
  uint8_t ProgressDepth = 0;
  uint16_t CharsPerSec = 0;
  uint16_t BlockOverhead = 0;
  uint16_t TurnaroundMs = 0;
  platform::DosFile WorkFile;
  int64_t FilePos = 0;
  uint8_t ExistingFileRule = existing_file::kRefuse;
  bool FileIsOpen = false;
  // Set when a received file is stored under a name other than the one it
  // came with: the name as sent (a hidden name made visible, or a taken
  // one), and the existing file a free name kept (empty otherwise).
  std::string SentName;
  std::string KeptName;

 protected:
  // The 8 KB file window, for an engine that opens its files itself.
  std::unique_ptr<uint8_t[]> FileBuffer;
  int64_t WindowStart = 0;
  int64_t WindowEnd = 0;
  int64_t HighWater = 0;

  void ResetCounters();
  void OpenProgress();
  void CloseProgress();
  bool UserAbortRequested();
  bool DrainWatchingCancel(uint8_t can_count);
  bool WaitForRoom(uint16_t needed, uint16_t ticks);
  void ReportError(ErrorCode code) { Port->ReportError(code); }
  void CountError();
  void SendPrologue();
  void ReceivePrologue();
  void Epilogue();
  // The end of a per-file send loop: the file closed, the progress bracket
  // closed, the file logged as sent (LastStatus 9908 becomes 0) or failed.
  void FinishSentFile();
  // The block buffer, the log's start and the file opened (LastStatus says
  // how that went); nullptr, reported, when there is no memory for the buffer.
  std::unique_ptr<uint8_t[]> StartSendFile();
  // The end of a per-file receive loop: the file closed (a write error found
  // then fails it) and logged as received (9908 becomes 0), refused or failed.
  void FinishReceivedFile(bool refused);
  // Writes what the window holds up to FilePos, so a full disk is found
  // before the sender is told the file arrived. True on failure.
  bool FlushReceiveFile();
  // Puts a name from a batch header into PathName under ReceiveDir (the
  // sender's directory dropped unless KeepReceivedPath, whose directories are
  // made here). A refused name: ReportError(19919) and false.
  bool TakeReceivedName(std::string_view sent);
  // Creates PathName exclusively; when it exists, the first free name of
  // PathName.1, PathName.2 ... instead (PathName, SentName and KeptName then
  // say so). 0, or the DOS error.
  uint16_t CreateUnderFreeName();
  // The sent name was hidden (a leading dot) and a file of that very name
  // is in the receive directory: the user has it, so a refusing rule
  // refuses the visible name too.
  bool HiddenTwinExists() const;
  // A receive that failed before any data: the empty file it made itself
  // goes again (one that was there before stays).
  void DropEmptyCreatedFile();
  bool created_file_ = false;  // the open made PathName; it was not there before
  // What a batch header announced for the file being received: the size
  // (0 unknown) lets the close cut the last block's padding and fail a
  // file that came up short; the date (packed, 0 unknown) is set at close.
  int64_t announced_size_ = 0;
  uint32_t announced_date_ = 0;
  std::string hidden_twin_;  // the path the sent hidden name would have had
  bool carrier_at_start_ = false;

 private:
  platform::DosSearch Search;
  std::string SendMask;
  int64_t DataEnd = 0;
  bool EndInWindow = false;

  bool WriteWindow(int64_t upto);
  void CloseFile();
};

}  // namespace talvern
