#pragma once
// The windows the engines update while a transfer runs: one for sending,
// one for receiving. Opened by the first call (starting), closed by the
// last (ending); redrawn at most about ten times a second in between.
#include <cstdint>
#include <string>

#include "transfer/transfer_protocol.h"

namespace talvern {

void SendProgressWindow(TransferProtocol& p, bool starting, bool ending);
void ReceiveProgressWindow(TransferProtocol& p, bool starting, bool ending);
// Called while an engine waits: an open window's elapsed time moves on once
// a second also while no data flows and the engine reports nothing.
void TickProgressWindows();
// Closes a window an engine left open (it never sent its ending call).
void CloseProgressWindows();

// An upload's batch, which the send window shows across its files: the
// bytes of every file of the command, and of the files already ended. The
// upload command holds one while it runs; without one the window shows no
// batch.
class UploadBatch {
 public:
  explicit UploadBatch(int64_t total_bytes);
  ~UploadBatch();
  UploadBatch(const UploadBatch&) = delete;
  UploadBatch& operator=(const UploadBatch&) = delete;

  // The batch being sent, or null.
  static UploadBatch* Running();

  int64_t TotalBytes = 0;
  int64_t BytesDone = 0;
};

// Ticks between two redraws of a window (about ten a second).
inline constexpr int32_t kRedrawTicks = 2;
// Ticks without a redraw after which the elapsed time is drawn anyway.
inline constexpr int32_t kElapsedTicks = 18;

// The shared figures, exposed for their tests.
// Bytes per second over the elapsed ticks; 0 before the first tick.
double Throughput(int64_t bytes_done, int32_t elapsed_ticks);
// The truncated rate and " CPS", padded to 9 characters; a rate too wide
// for them in K.
std::string ThroughputText(double cps);
// The rate against the line rate of start-up (StartupBaud div 10 characters
// a second), as a whole percentage in at least 3 characters and "%", padded
// to 5 (a wider percentage in K).
std::string EfficiencyText(double cps, int32_t startup_baud);
// The seconds `bytes_left` take at `cps`, rounded up; 0 before a rate.
int64_t MeasuredSecondsLeft(int64_t bytes_left, double cps);
// FileSize div BlockLen + 1, 0 for an empty file or no block length.
int64_t TotalBlocks(int64_t file_size, uint16_t block_len);
// The decimal number right-aligned in `width`; one too wide in the first of
// K, M, G, T (units of 1024) that fits.
std::string FitNumber(int64_t value, int width);
// Minutes and seconds (never negative), padded to 8; past 999 minutes,
// hours and minutes with an "h".
std::string TimeText(int64_t seconds);
// The folder received files go to, absolute, cut on the left to `width`.
std::string ReceiveFolderText(const TransferProtocol& p, int width);
// ": NAME kept, new file saved as NAME.1" or ": .NAME saved as _NAME" for a
// received file stored under a name other than the one it came with; ""
// otherwise.
std::string StoredAsNote(const TransferProtocol& p);
// "mm/dd/yy hh:mm", or "N/A" for an unknown date (0, or before 1980).
std::string FileDateText(const TransferProtocol& p);

}  // namespace talvern
