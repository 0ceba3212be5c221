/*
 * Draws the two transfer windows, one for sending and one for receiving, from the state of the
 * protocol that is running. A starting call opens the pop-up, later calls redraw the changing
 * fields when a redraw is due, and an ending call draws once more and closes it. Each window
 * remembers the path and size it last drew, which is how a new file is noticed.
 * TickProgressWindows moves the elapsed time on between those calls, without access to the
 * protocol. The running UploadBatch supplies the totals for the batch fields of the send window.
 */
#include "app/progress_windows.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/app_screen.h"
#include "app/message_row.h"
#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/terminal_app.h"
#include "app/text_format.h"
#include "platform/console/host_terminal.h"
#include "serial/tick_timer.h"

namespace talvern {

namespace {

// Not owned: the UploadBatch registers itself here while it lives. While it is null, the batch
// fields are worked out from zeros.
UploadBatch* running_batch = nullptr;

constexpr uint8_t kShade = 0xB0;
constexpr uint8_t kBlock = 0xB2;
constexpr int kBarWidth = 40;
constexpr int kNumberWidth = 8;
// Protocol and check name: up to the label of the next column.
constexpr int kProtocolWidth = 18;
// Date, or a size in decimal, beside the receive window's labels.
constexpr int kFileFieldWidth = 14;
// 1980-01-01 00:00 UTC in Unix seconds, the earliest date the packed DOS form can hold.
constexpr int64_t kSecondsOf1980 = 315532800;
// A row of the receive window inside its frame.
constexpr int kNoteWidth = 57;

// One open window and what its last redraw showed.
struct ProgressWindow {
  // nullptr while the window is closed, which is what the drawing functions test. Open resets the
  // drawn path and size, the opening time and the engine's count for the next use.
  PopupRecord* popup = nullptr;
  TickTimer last_draw;
  std::string drawn_path;
  int64_t drawn_size = 0;
  // The line has no rate of its own: no efficiency, and times left from
  // the measured throughput.
  bool measured = false;
  // Elapsed time goes on while no data flows: since the window opened, or
  // the engine's own count where that is more.
  TickTimer opened;
  int32_t engine_elapsed = 0;
};

// The elapsed time to show, which the engine's counter alone would hold
// still through a handshake or a stall.
int32_t ShownElapsed(ProgressWindow& w, const TransferProtocol& p) {
  // Kept in the window because TickProgressWindows has no protocol to ask. With the engine at 100
  // ticks and the window open for 182, the larger count wins and 182 ticks are shown.
  w.engine_elapsed = p.ElapsedTicks;
  return TicksToSeconds(std::max(w.engine_elapsed, TicksSince(w.opened)));
}

ProgressWindow send_window;
ProgressWindow receive_window;

void Put(int row, int column, std::string_view text, uint8_t attr) {
  app_screen::WriteAt(column, row, text, attr);
}

void PutNumber(int row, int column, int64_t value) { Put(row, column, FitNumber(value, kNumberWidth), ValueAttr()); }

void PutTime(int row, int column, int64_t seconds) { Put(row, column, TimeText(seconds), ValueAttr()); }

std::string ProtocolText(const TransferProtocol& p, bool pad_check) {
  std::string check = " (" + std::string(CheckTypeName(p.CheckType)) + ")";
  // A fixed width for the check name, so that a shorter one covers the rest of a longer one. The
  // whole text, drawn from column 24 and 18 wide, ends just before the labels at column 42.
  if (pad_check) check = PadTo(check, 11).str();
  return PadTo(std::string(ProtocolTypeName(p.ProtocolType)) + check, kProtocolWidth).str();
}

std::string FileNameText(const TransferProtocol& p) { return PadTo(UpperCase(p.CurrentFileName()), 12).str(); }

void ProgressBar(int row, int column, int width, double fraction) {
  // With a width of 40, a fraction of 0.5 gives 50 * 0.4 = 20 blocks. Fractions above 1 are held
  // to the full width, and zero or less draws nothing. Blocks are only added here, never taken
  // away, so a bar can shrink only after BarBackground has drawn its shade again.
  int n = static_cast<int>((fraction * 100) * (width / 100.0));
  if (n > width) n = width;
  if (n > 0) app_screen::FillAt(column, row, kBlock, n, BarAttr);
}

void BarBackground(int row, int column) { app_screen::FillAt(column, row, kShade, kBarWidth, ValueAttr()); }

// 1 - part / whole, or 0 when the whole is unknown.
double DoneFraction(int64_t left, int64_t whole) {
  // 250 left of 1000 give 0.75. More left than the whole gives a negative fraction, which
  // ProgressBar leaves undrawn.
  return whole > 0 ? 1 - static_cast<double>(left) / static_cast<double>(whole) : 0.0;
}

void StatusField(int row, int column) {
  // Blanked first, so that a shorter status leaves nothing of the longer one before it.
  Put(row, column, std::string(kBarWidth, ' '), BarAttr);
  Put(row, column, ErrorMessage(LastStatus), BarAttr);
}

void Rates(const ProgressWindow& w, int row, const TransferProtocol& p, int64_t bytes_done) {
  const double cps = Throughput(bytes_done, p.ElapsedTicks);
  // The text is padded to 9 columns, so from column 24 it reaches exactly to the efficiency at
  // column 33 and covers an older, longer rate.
  Put(row, 24, ThroughputText(cps), ValueAttr());
  Put(row, 33, w.measured ? PadTo("N/A", 5).str() : EfficiencyText(cps, App().StartupBaud), ValueAttr());
}

// The time `bytes_left` take: as the engine estimates it from the line
// rate, or at the rate measured so far.
int64_t SecondsLeft(const ProgressWindow& w, TransferProtocol& p, int64_t bytes_left, int64_t bytes_done) {
  if (!w.measured) return p.EstimateSeconds(bytes_left);
  // Before the first byte or tick the rate is 0, and the time left then shows as 0 and not as
  // endless.
  return MeasuredSecondsLeft(bytes_left, Throughput(bytes_done, p.ElapsedTicks));
}

// Opens the window on the first starting call; later ones reuse it.
void Open(ProgressWindow& w, int top, int bottom, std::string_view title) {
  w.popup = OpenPopup(9, top, 69, bottom, PopupBodyAttr(), PopupFrameAttr(), true, title);
  if (w.popup == nullptr) FatalExit("Insufficient memory ");
  app_screen::ShowCursor(false);
  w.drawn_path.clear();
  w.drawn_size = 0;
  // A timer of length 0 serves as a time mark here: TicksSince counts from this moment.
  StartTimer(w.opened, 0);
  w.engine_elapsed = 0;
  TerminalApp& app = App();
  // LineStateOf may be unset; a default LineState then decides whether the rate counts as known.
  const LineState line = app.LineStateOf ? app.LineStateOf(app.TerminalUart.Port().PortNumber()) : LineState{};
  w.measured = !line.has_rate;
  // Both windows begin alike.
  Put(4, 12, "Protocol  :", LabelAttr());
  Put(5, 12, "Throughput:", LabelAttr());
  Put(6, 12, "AutoLogOff:", LabelAttr());
  Put(6, 24, "Yes", ValueAttr());
}

void Close(ProgressWindow& w) {
  // Makes a second Close harmless, so an ending call and CloseProgressWindows may both come.
  // Setting the pointer to nullptr below also lets the next starting call open a new window.
  if (w.popup == nullptr) return;
  ClosePopup(w.popup);
  w.popup = nullptr;
  app_screen::ShowCursor(true);
  platform::PresentScreen();
}

// Another file, or its size now known, since the last redraw.
bool FileChanged(const ProgressWindow& w, const TransferProtocol& p) {
  // The size is compared too, since it may become known only after the name has been drawn.
  return p.PathName != w.drawn_path || p.FileSize != w.drawn_size;
}

// A redraw is due at the start and the end, for a new file, and otherwise
// once kRedrawTicks have passed: a fast transfer is not slowed by drawing.
bool RedrawDue(ProgressWindow& w, const TransferProtocol& p, bool first, bool ending) {
  if (!first && !ending && !FileChanged(w, p) && TicksSince(w.last_draw) < kRedrawTicks) return false;
  // Restarted for forced redraws as well, so the next ordinary one is a full interval away.
  // TickProgressWindows uses the same timer and stays quiet while redraws come often enough.
  StartTimer(w.last_draw, 0);
  return true;
}

}  // namespace

std::string ReceiveFolderText(const TransferProtocol& p, int width) {
  std::error_code ec;
  // If the current directory cannot be read, `ec` is set and the step to an absolute path is
  // skipped, so the text comes out empty.
  std::filesystem::path dir = p.ReceiveDir.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(p.ReceiveDir);
  if (!ec) dir = std::filesystem::absolute(dir, ec).lexically_normal();
  std::string text = dir.string();
  // The root "/" keeps its slash; other folders lose a trailing one.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  // The end of a path tells more than its start, so the front is cut: at width 46, a path of 60
  // characters becomes "..." and its last 43. A width of 3 or less has no room for that and leaves
  // the text whole.
  if (static_cast<int>(text.size()) > width && width > 3) text = "..." + text.substr(text.size() - (width - 3));
  return text;
}

// Tells of a received file stored under another name than the one sent, and is empty when SentName
// is. SentName "a.txt" with PathName "/in/a1.txt" gives ": a.txt saved as a1.txt". The leading ":
// " lets the note follow other text; the receive window strips it.
std::string StoredAsNote(const TransferProtocol& p) {
  if (p.SentName.empty()) return {};
  const auto slash = p.PathName.find_last_of('/');
  const std::string stored = slash == std::string::npos ? p.PathName : p.PathName.substr(slash + 1);
  if (!p.KeptName.empty()) return ": " + p.KeptName + " kept, new file saved as " + stored;
  return ": " + p.SentName + " saved as " + stored;
}

double Throughput(int64_t bytes_done, int32_t elapsed_ticks) {
  // 18.2 ticks make a second: 18200 bytes in 182 ticks are 1820 per second. No elapsed ticks give
  // 0 and no division.
  return elapsed_ticks > 0 ? static_cast<double>(bytes_done) / (elapsed_ticks / 18.2) : 0.0;
}

std::string FitNumber(int64_t value, int width) {
  std::string text = std::to_string(value);
  // Divides by 1024, dropping the rest, until the text fits: at width 8, 123456789 has 9 digits
  // and becomes "120563K". After T there is no further unit, so the loop stops there even if the
  // text is still too wide.
  for (const char* unit = "KMGT"; static_cast<int>(text.size()) > width && *unit != '\0'; ++unit) {
    value /= 1024;
    text = std::to_string(value) + *unit;
  }
  return RightAlign(text, width).str();
}

std::string ThroughputText(double cps) {
  const auto whole = static_cast<int64_t>(cps);
  std::string text = std::to_string(whole);
  // Five digits and " CPS" just fill the 9 columns; 123456 becomes "120K CPS". FitNumber aligns to
  // the right, hence the blanks removed below.
  if (text.size() > 5) text = FitNumber(whole, 5);
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return PadTo(text + " CPS", 9).str();
}

std::string EfficiencyText(double cps, int32_t startup_baud) {
  // Ten bits on the line for each byte: 9600 baud carry 960 bytes per second, so 912 show as 95%.
  // A baud value below 10 would make this 0, and the efficiency is then 0 too.
  const int32_t per_second = startup_baud / 10;
  const double efficiency = per_second > 0 ? cps / per_second * 100 : 0.0;
  const int64_t rounded = std::llround(efficiency);
  std::string text = RightAlign(std::to_string(rounded), 3).str();
  if (text.size() > 4) text = FitNumber(rounded, 4);
  return PadTo(text + "%", 5).str();
}

int64_t MeasuredSecondsLeft(int64_t bytes_left, double cps) {
  if (bytes_left <= 0 || cps <= 0) return 0;
  // Rounded up, so that 0 does not show while bytes are left and a rate is known: 1000 bytes at
  // 300 per second take 4 seconds.
  return static_cast<int64_t>(std::ceil(static_cast<double>(bytes_left) / cps));
}

int64_t TotalBlocks(int64_t file_size, uint16_t block_len) {
  if (file_size <= 0 || block_len == 0) return 0;
  return file_size / block_len + 1;
}

std::string TimeText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::string text;
  // From 1000 minutes on the text changes to hours, which keeps it short: 60000 seconds are 1000
  // minutes and show as "16h40".
  if (seconds < 1000 * 60) {
    text = FormatMinSec(static_cast<int32_t>(seconds)).str();
  } else {
    const int64_t minutes = seconds / 60;
    text = std::to_string(minutes / 60) + "h" + (minutes % 60 < 10 ? "0" : "") + std::to_string(minutes % 60);
  }
  return PadTo(text, 8).str();
}

std::string FileDateText(const TransferProtocol& p) {
  uint32_t packed = 0;
  // The engines keep the date packed, ZMODEM's receiver in seconds.
  if (p.ProtocolType == ProtocolType::Zmodem) {
    // An earlier time has no packed form; `packed` stays 0 and the result is "N/A".
    if (p.FileDate >= kSecondsOf1980) packed = UnixToDosTime(static_cast<uint32_t>(p.FileDate));
  } else if (p.FileDate > 0 && p.FileDate <= 0xFFFFFFFF) {
    packed = static_cast<uint32_t>(p.FileDate);
  }
  // In the packed form the month takes bits 21 to 24 and the day bits 16 to 20. Four bits can hold
  // 0 and 13 to 15 as well, so the month is checked before the date is formatted.
  const unsigned month = (packed >> 21) & 0x0F;
  const unsigned day = (packed >> 16) & 0x1F;
  if (packed == 0 || month < 1 || month > 12 || day < 1) return "N/A";
  return FormatDateTime(packed).str();
}

void TickProgressWindows() {
  bool drawn = false;
  for (ProgressWindow* w : {&send_window, &receive_window}) {
    if (w->popup == nullptr || TicksSince(w->last_draw) < kElapsedTicks) continue;
    StartTimer(w->last_draw, 0);
    // The same place the full redraw uses: row 6 in the send window, row 12 in the receive window.
    // The engine's count is the one kept by the last ShownElapsed.
    PutTime(w == &send_window ? 6 : 12, 59, TicksToSeconds(std::max(w->engine_elapsed, TicksSince(w->opened))));
    drawn = true;
  }
  if (drawn) platform::PresentScreen();
}

void CloseProgressWindows() {
  Close(send_window);
  Close(receive_window);
}

UploadBatch::UploadBatch(int64_t total_bytes) : TotalBytes(total_bytes) { running_batch = this; }

UploadBatch::~UploadBatch() {
  // Only the batch that is still registered clears the pointer; if a newer one has taken its
  // place, that one stays.
  if (running_batch == this) running_batch = nullptr;
}

UploadBatch* UploadBatch::Running() { return running_batch; }

void SendProgressWindow(TransferProtocol& p, bool starting, bool ending) {
  ExpireHeldMessage();
  // A starting call for a later file of the batch finds the window open and goes on using it.
  const bool first = starting && send_window.popup == nullptr;
  if (first) {
    Open(send_window, 2, 20, "Sending");
    const uint8_t label = LabelAttr();
    Put(4, 42, "File  time left:", label);
    Put(5, 42, "Batch time left:", label);
    Put(6, 42, "Elapsed time   :", label);
    Put(8, 12, "File  : ", label);
    Put(9, 12, "Batch : ", label);
    Put(10, 12, "Status:", label);
    // The brackets enclose columns 26 to 37, where the file name, 12 columns wide, is written.
    Put(12, 12, "Sending \xAF    [            ]", label);
    for (int row = 12; row <= 19; ++row) Put(row, 41, "\xB3", label);
    static constexpr std::string_view kLabels[] = {"File size   :", "Bytes sent  :", "Bytes left  :", "Block size  :",
                                                   "Total blocks:", "Blocks left :", "Block errors:", "File  errors:"};
    for (int i = 0; i < 8; ++i) Put(12 + i, 44, kLabels[i], label);
    Put(20, 21, " Press <CTRL> PgDn to abort transfer ", PopupFrameAttr());
    BarBackground(9, 20);
  }
  if (send_window.popup == nullptr) return;
  if (RedrawDue(send_window, p, first, ending)) {
    const uint16_t block_len = p.BlockLen;
    const int64_t file_size = p.FileSize;
    const int64_t bytes_left = p.BytesLeft();
    const int64_t bytes_done = p.BytesDone();
    const UploadBatch* batch = UploadBatch::Running();
    const int64_t batch_total = batch != nullptr ? batch->TotalBytes : 0;
    const int64_t batch_done = batch != nullptr ? batch->BytesDone : 0;
    // The bytes of the current file are added here, so the batch's own count must not contain them
    // yet. Held at 0 when more was sent than announced: 900 + 200 of 1000 leave 0, not -100.
    const int64_t batch_left = std::max<int64_t>(0, batch_total - (batch_done + bytes_done));
    // Has to be worked out before the drawn path and size are updated below, or no change would be
    // seen. Zero bytes done counts as a new file too, which covers the same file sent again.
    const bool new_file = bytes_done == 0 || FileChanged(send_window, p);
    send_window.drawn_path = p.PathName;
    send_window.drawn_size = p.FileSize;
    if (new_file) {
      Put(12, 26, FileNameText(p), ValueAttr());
      PutNumber(12, 58, file_size);
      for (int row = 13; row <= 19; ++row) Put(row, 12, std::string(27, ' '), LabelAttr());
    }
    Put(4, 24, ProtocolText(p, false), ValueAttr());
    PutNumber(15, 58, block_len);
    PutNumber(16, 58, TotalBlocks(file_size, block_len));
    PutTime(6, 59, ShownElapsed(send_window, p));
    PutTime(4, 59, SecondsLeft(send_window, p, bytes_left, bytes_done));
    // On a line without a rate of its own, the time for the whole batch is reckoned at the speed
    // of the current file.
    PutTime(5, 59, SecondsLeft(send_window, p, batch_left, bytes_done));
    PutNumber(13, 58, bytes_done);
    PutNumber(14, 58, bytes_left);
    // Rounded up, since a partial block still has to be sent: 1000 bytes left in blocks of 128 are
    // 8 blocks.
    PutNumber(17, 58, block_len ? (bytes_left + block_len - 1) / block_len : 0);
    PutNumber(18, 58, p.BlockErrors);
    PutNumber(19, 58, p.TotalErrors);
    if (new_file) {
      // Both shades are drawn again before the bars, because the new file's bar starts over and
      // would otherwise keep the blocks of the last one.
      BarBackground(8, 20);
      BarBackground(9, 20);
    }
    ProgressBar(8, 20, kBarWidth, file_size > 0 ? DoneFraction(bytes_left, file_size) : 0.0);
    ProgressBar(9, 20, kBarWidth, DoneFraction(batch_left, batch_total));
    StatusField(10, 20);
    Rates(send_window, 5, p, bytes_done);
    platform::PresentScreen();
  }
  // After the redraw, which an ending call forces, so the final numbers and status are drawn
  // before the window goes.
  if (ending) Close(send_window);
}

void ReceiveProgressWindow(TransferProtocol& p, bool starting, bool ending) {
  ExpireHeldMessage();
  const bool first = starting && receive_window.popup == nullptr;
  if (first) {
    Open(receive_window, 2, 20, "Receive");
    const uint8_t label = LabelAttr();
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
  if (receive_window.popup == nullptr) return;
  if (RedrawDue(receive_window, p, first, ending)) {
    const uint16_t block_len = p.BlockLen;
    const int64_t file_size = p.FileSize;
    const int64_t bytes_left = p.BytesLeft();
    const int64_t bytes_done = p.BytesDone();
    const bool new_file = bytes_done == 0 || FileChanged(receive_window, p);
    receive_window.drawn_path = p.PathName;
    receive_window.drawn_size = p.FileSize;
    if (new_file) {
      Put(4, 53, FileNameText(p), ValueAttr());
      // Where the files go, and a name that is not the one sent.
      Put(9, 23, PadTo(ReceiveFolderText(p, kBarWidth + 6), kBarWidth + 6).view(), ValueAttr());
      const std::string note = StoredAsNote(p);
      // Without a note, blanks are written over the one of the file before. Otherwise substr drops
      // the leading ": ".
      Put(11, 12, PadTo(note.empty() ? note : note.substr(2), kNoteWidth).view(), ValueAttr());
    }
    // The date is known at the end of a file at the latest.
    if (p.BatchCapable) {
      Put(5, 53, PadTo(FileDateText(p), kFileFieldWidth).view(), ValueAttr());
      std::string size = FitNumber(file_size, kFileFieldWidth);
      // FitNumber aligns to the right, while this field starts at its label, so the blanks in
      // front go. A digit is present even for 0, so the search finds one.
      size.erase(0, size.find_first_not_of(' '));
      Put(6, 53, PadTo(size, kFileFieldWidth).view(), ValueAttr());
    } else if (new_file) {
      Put(5, 53, "N/A", ValueAttr());
      Put(6, 53, "N/A", ValueAttr());
    }
    Put(4, 24, ProtocolText(p, true), ValueAttr());
    PutNumber(16, 26, block_len);
    PutNumber(15, 26, TotalBlocks(file_size, block_len));
    PutTime(13, 59, SecondsLeft(receive_window, p, bytes_left, bytes_done));
    PutTime(12, 59, ShownElapsed(receive_window, p));
    PutNumber(12, 26, bytes_done);
    PutNumber(13, 26, bytes_left);
    // Rounded down: only blocks received in full count, so 1000 bytes in blocks of 128 show 7.
    PutNumber(14, 26, block_len ? bytes_done / block_len : 0);
    PutNumber(16, 59, p.BlockErrors);
    PutNumber(17, 59, p.TotalErrors);
    if (new_file) {
      if (p.BatchCapable) {
        BarBackground(8, 23);
      } else {
        Put(8, 23, "N/A", ValueAttr());
      }
    }
    ProgressBar(8, 23, kBarWidth, file_size > 0 ? DoneFraction(bytes_left, file_size) : 0.0);
    StatusField(10, 23);
    Rates(receive_window, 5, p, bytes_done);
    const PortRecord* record = App().TerminalUart.Port().Record;
    // Without a port record or a buffer size the two fields stay as they are, and the division by
    // zero is avoided. 512 bytes waiting in a buffer of 2048 show as 25 percent.
    if (record != nullptr && record->InSize > 0) {
      const int64_t in_count = record->InCount;
      PutNumber(14, 59, in_count * 100 / record->InSize);
      PutNumber(15, 59, in_count);
    }
    platform::PresentScreen();
  }
  if (ending) Close(receive_window);
}

}  // namespace talvern
