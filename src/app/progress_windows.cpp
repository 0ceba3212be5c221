#include "app/progress_windows.h"

#include <cmath>

#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/terminal_app.h"
#include "app/text_format.h"
#include "platform/console/text_screen.h"

namespace talvern {
namespace {

constexpr uint8_t kShade = 0xB0;
constexpr uint8_t kBlock = 0xB2;
constexpr uint8_t kVertical = 0xB3;
constexpr int kBarWidth = 40;

// Never maintained across a batch: the batch bar stays empty.
int32_t BatchTotalBytes = 0;
int32_t BatchBytesDone = 0;

PopupRecord* send_window = nullptr;
PopupRecord* receive_window = nullptr;

void Put(int row, int column, std::string_view text, uint8_t attr) {
  platform::Screen().WriteAt(column, row, text, attr);
}

void PutNumber(int row, int column, int64_t value) {
  Put(row, column, RightAlign(std::to_string(value), 8), ValueAttr());
}

void PutTime(int row, int column, int64_t seconds) {
  Put(row, column, FormatMinSec(static_cast<int32_t>(seconds)), ValueAttr());
}

std::string CheckName(const TransferProtocol& p) {
  std::string name(CheckTypeName(p.CheckType));
  return " (" + name + ")";
}

std::string FileNameText(const TransferProtocol& p) { return PadTo(UpperCase(p.CurrentFileName()), 12).str(); }

void ProgressBar(int row, int column, int width, double fraction) {
  int n = static_cast<int>((fraction * 100) * (width / 100.0));
  if (n > width) n = width;
  if (n > 0) platform::Screen().FillAt(column, row, kBlock, n, BarAttr);
}

void BarBackground(int row, int column) { platform::Screen().FillAt(column, row, kShade, kBarWidth, ValueAttr()); }

void StatusField(int row, int column) {
  Put(row, column, std::string(kBarWidth, ' '), BarAttr);
  Put(row, column, ErrorMessage(LastStatus), BarAttr);
}

void Rates(int row, const TransferProtocol& p, int32_t bytes_done) {
  const double cps = Throughput(bytes_done, p.ElapsedTicks);
  Put(row, 24, ThroughputText(cps), ValueAttr());
  Put(row, 33, EfficiencyText(cps, App().StartupBaud), ValueAttr());
}

PopupRecord* OpenProgress(int top, int bottom, std::string_view title) {
  PopupRecord* window = OpenPopup(9, top, 69, bottom, PopupBodyAttr(), PopupFrameAttr(), true, title);
  if (window == nullptr) FatalExit("Insufficient memory ");
  platform::Screen().ShowCursor(false);
  return window;
}

void CloseProgress(PopupRecord*& window) {
  ClosePopup(window);
  window = nullptr;
  platform::Screen().ShowCursor(true);
}

}  // namespace

double Throughput(int32_t bytes_done, int32_t elapsed_ticks) {
  return elapsed_ticks > 0 ? bytes_done / (elapsed_ticks / 18.2) : 0.0;
}

std::string ThroughputText(double cps) {
  return PadTo(std::to_string(static_cast<int64_t>(cps)) + " CPS", 9).str();
}

std::string EfficiencyText(double cps, int32_t startup_baud) {
  const int32_t per_second = startup_baud / 10;
  const double efficiency = per_second > 0 ? cps / per_second * 100 : 0.0;
  return PadTo(RightAlign(std::to_string(std::llround(efficiency)), 3).str() + "%", 5).str();
}

uint16_t TotalBlocks(int32_t file_size, uint16_t block_len) {
  if (file_size == 0 || block_len == 0) return 0;
  return static_cast<uint16_t>(file_size / block_len + 1);
}

void SendProgressWindow(TransferProtocol& p, bool starting, bool ending) {
  if (starting && send_window == nullptr) {
    send_window = OpenProgress(1, 19, "Sending");
    const uint8_t label = LabelAttr();
    Put(3, 12, "Protocol  :", label);
    Put(4, 12, "Throughput:", label);
    Put(5, 12, "AutoLogOff:", label);
    Put(5, 24, "Yes", ValueAttr());
    Put(3, 42, "File  time left:", label);
    Put(4, 42, "Batch time left:", label);
    Put(5, 42, "Elapsed time   :", label);
    Put(7, 12, "File  : ", label);
    Put(8, 12, "Batch : ", label);
    Put(9, 12, "Status:", label);
    Put(11, 12, "Sending \xAF    [            ]", label);
    for (int row = 11; row <= 18; ++row) Put(row, 41, "\xB3", label);
    static constexpr std::string_view kLabels[] = {"File size   :", "Bytes sent  :", "Bytes left  :", "Block size  :",
                                                   "Total blocks:", "Blocks left :", "Block errors:", "File  errors:"};
    for (int i = 0; i < 8; ++i) Put(11 + i, 44, kLabels[i], label);
    Put(19, 21, " Press <CTRL> PgDn to abort transfer ", PopupFrameAttr());
    BarBackground(8, 20);
  }
  if (send_window == nullptr) return;
  const uint16_t block_len = p.BlockLen;
  const int32_t file_size = p.ShownFileSize();
  const int32_t bytes_left = p.BytesLeft();
  const int32_t bytes_done = p.BytesDone();
  if (bytes_done == 0) {
    Put(11, 26, FileNameText(p), ValueAttr());
    PutNumber(11, 58, file_size);
    for (int row = 12; row <= 18; ++row) Put(row, 12, std::string(27, ' '), LabelAttr());
  }
  Put(3, 24, std::string(ProtocolTypeName(p.ProtocolType)) + CheckName(p), ValueAttr());
  PutNumber(14, 58, block_len);
  PutNumber(15, 58, TotalBlocks(file_size, block_len));
  PutTime(5, 59, TicksToSeconds(p.ElapsedTicks));
  PutTime(3, 59, p.EstimateSeconds(bytes_left));
  PutTime(4, 59, p.EstimateSeconds(BatchTotalBytes - (BatchBytesDone + bytes_done)));
  PutNumber(12, 58, bytes_done);
  PutNumber(13, 58, bytes_left);
  PutNumber(16, 58, block_len ? static_cast<int16_t>((bytes_left + block_len - 1) / block_len) : 0);
  PutNumber(17, 58, p.BlockErrors);
  PutNumber(18, 58, p.TotalErrors);
  if (bytes_done == 0) {
    BarBackground(7, 20);
    BarBackground(8, 20);
  }
  ProgressBar(7, 20, kBarWidth, 1 - (file_size ? static_cast<double>(bytes_left) / file_size : 1.0));
  ProgressBar(8, 20, kBarWidth,
              1 - (BatchTotalBytes ? static_cast<double>(BatchTotalBytes - (BatchBytesDone + bytes_done)) / BatchTotalBytes
                                   : 1.0));
  StatusField(9, 20);
  Rates(4, p, bytes_done);
  if (ending) CloseProgress(send_window);
}

void ReceiveProgressWindow(TransferProtocol& p, bool starting, bool ending) {
  if (starting && receive_window == nullptr) {
    receive_window = OpenProgress(2, 20, "Receive");
    const uint8_t label = LabelAttr();
    Put(4, 12, "Protocol  :", label);
    Put(5, 12, "Throughput:", label);
    Put(6, 12, "AutoLogOff:", label);
    Put(6, 24, "Yes", ValueAttr());
    Put(4, 42, "Receiving:", label);
    Put(5, 42, "File Date:", label);
    Put(6, 42, "File Size:", label);
    Put(8, 12, "Progress :", label);
    Put(9, 12, "File area:", label);
    Put(10, 12, "Status   :", label);
    static constexpr std::string_view kLeft[] = {"Bytes recvd :", "Bytes left  :", "Blocks recvd:", "Total blocks:",
                                                 "Block size  :"};
    for (int i = 0; i < 5; ++i) Put(12 + i, 12, kLeft[i], label);
    Put(20, 20, " Press <CTRL> PgUp to abort transfer ", PopupFrameAttr());
    BarBackground(8, 23);
    for (int row = 12; row <= 17; ++row) Put(row, 40, "\xB3", label);
    static constexpr std::string_view kRight[] = {"Elapsed time   :", "Time remaining :", "% Buffer full  :",
                                                  "Bytes in buffer:", "# Block errors :", "# File  errors :"};
    for (int i = 0; i < 6; ++i) Put(12 + i, 42, kRight[i], label);
  }
  if (receive_window == nullptr) return;
  const uint16_t block_len = p.BlockLen;
  const int32_t file_size = p.ShownFileSize();
  const int32_t bytes_left = p.BytesLeft();
  const int32_t bytes_done = p.BytesDone();
  if (bytes_done == 0) {
    Put(4, 53, FileNameText(p), ValueAttr());
    if (p.BatchCapable) {
      // The engines keep the date packed, ZMODEM's receiver in seconds.
      const uint32_t packed = p.ProtocolType == ProtocolType::Zmodem ? UnixToDosTime(p.FileDate)
                                                                     : static_cast<uint32_t>(p.FileDate);
      Put(5, 53, FormatDateTime(packed), ValueAttr());
      Put(6, 53, std::to_string(file_size), ValueAttr());
    } else {
      Put(5, 53, "N/A", ValueAttr());
      Put(6, 53, "N/A", ValueAttr());
    }
  }
  Put(4, 24, std::string(ProtocolTypeName(p.ProtocolType)) + PadTo(CheckName(p), 11).str(), ValueAttr());
  PutNumber(16, 26, block_len);
  PutNumber(15, 26, TotalBlocks(file_size, block_len));
  PutTime(13, 59, p.EstimateSeconds(bytes_left));
  PutTime(12, 59, TicksToSeconds(p.ElapsedTicks));
  PutNumber(12, 26, bytes_done);
  PutNumber(13, 26, bytes_left);
  PutNumber(14, 26, block_len ? bytes_done / block_len : 0);
  PutNumber(16, 59, p.BlockErrors);
  PutNumber(17, 59, p.TotalErrors);
  if (bytes_done == 0) {
    if (p.BatchCapable) {
      BarBackground(8, 23);
    } else {
      Put(8, 23, "N/A", ValueAttr());
    }
  }
  ProgressBar(8, 23, kBarWidth, 1 - (file_size ? static_cast<double>(bytes_left) / file_size : 1.0));
  StatusField(10, 23);
  Rates(5, p, bytes_done);
  const PortRecord* record = App().TerminalUart.Port().Record;
  if (record != nullptr && record->InSize > 0) {
    const uint16_t in_count = record->InCount;
    PutNumber(14, 59, in_count * 100 / record->InSize);
    PutNumber(15, 59, in_count);
  }
  if (ending) CloseProgress(receive_window);
}

}  // namespace talvern
