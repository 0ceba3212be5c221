#include "platform/console/host_terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include "platform/support/host_clock.h"
#include "platform/support/bios_ticks.h"
#include "platform/console/cp437.h"
#include "platform/support/exit_chain.h"
#include "platform/console/host_keyboard.h"

namespace talvern::platform {
namespace {

// PC colour numbers (blue = 1, red = 4) in ANSI order (red = 1, blue = 4).
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void AppendNumber(int n, std::string& out) {
  char digits[12];
  const int len = std::snprintf(digits, sizeof digits, "%d", n);
  out.append(digits, static_cast<size_t>(len));
}

}  // namespace

// --- ScreenRenderer

void ScreenRenderer::SetHostSize(int columns, int rows) {
  columns = std::max(columns, 0);
  rows = std::max(rows, 0);
  if (columns == host_columns_ && rows == host_rows_) return;
  host_columns_ = columns;
  host_rows_ = rows;
  valid_ = false;
}

void ScreenRenderer::AppendAttribute(uint8_t attr, std::string& out) {
  const int fg = attr & kForegroundMask;
  const int bg = (attr & kBackgroundMask) >> 4;
  out += "\x1b[0;";
  AppendNumber(fg < 8 ? 30 + kAnsiOfPc[fg] : 90 + kAnsiOfPc[fg - 8], out);
  out += ';';
  AppendNumber(40 + kAnsiOfPc[bg], out);
  if (attr & kBlinkBit) out += ";5";
  out += 'm';
}

void ScreenRenderer::AppendGlyph(uint8_t ch, std::string& out) {
  char utf8[4];
  const int len = EncodeUtf8(Cp437ToUnicode(ch), utf8);
  out.append(utf8, static_cast<size_t>(len));
}

void ScreenRenderer::MoveTo(int column, int row, std::string& out) {
  if (column == at_column_ && row == at_row_) return;
  out += "\x1b[";
  AppendNumber(row, out);
  out += ';';
  AppendNumber(column, out);
  out += 'H';
  at_column_ = column;
  at_row_ = row;
}

void ScreenRenderer::DrawNotice(std::string& out) {
  const int row = host_rows_ > kScreenRows ? kScreenRows + 1 : host_rows_;
  if (row < 1 || host_columns_ < 1) return;
  char text[96];
  const int len = std::snprintf(text, sizeof text, " Terminal is %dx%d; TALVERN needs 80x25 and shows what fits ",
                                host_columns_, host_rows_);
  MoveTo(1, row, out);
  out += "\x1b[0;7m";
  out.append(text, static_cast<size_t>(std::min(len, host_columns_)));
  out += "\x1b[0m\x1b[K";
  attr_ = -1;
  at_column_ = 0;
}

void ScreenRenderer::Render(const TextScreen& screen, std::string& out) {
  const bool full = !valid_;
  if (full) {
    out += "\x1b[0m\x1b[2J";
    attr_ = -1;
    at_column_ = at_row_ = 0;
  }
  const int columns = std::min(kScreenColumns, host_columns_);
  int rows = std::min(kScreenRows, host_rows_);
  if (Clipped() && host_rows_ <= kScreenRows) rows = host_rows_ - 1;  // the notice's row

  for (int row = 1; row <= rows; ++row) {
    for (int col = 1; col <= columns; ++col) {
      const ScreenCell cell = screen.CellAt(col, row);
      ScreenCell& shown = shown_[row - 1][col - 1];
      if (!full && shown == cell) continue;
      if (cursor_shown_ || !cursor_known_) {
        out += "\x1b[?25l";  // no cursor flickering across the update
        cursor_shown_ = false;
        cursor_known_ = true;
      }
      MoveTo(col, row, out);
      if (attr_ != cell.attr) {
        AppendAttribute(cell.attr, out);
        attr_ = cell.attr;
      }
      AppendGlyph(cell.ch, out);
      shown = cell;
      // Autowrap is off: the host cursor stays in the last column.
      at_column_ = col < host_columns_ ? col + 1 : 0;
    }
  }
  if (full && Clipped()) DrawNotice(out);
  valid_ = true;

  const int cursor_col = screen.CursorColumn();
  const int cursor_row = screen.CursorRow();
  const bool visible = screen.CursorVisible() && cursor_col <= columns && cursor_row <= rows;
  if (visible) {
    MoveTo(cursor_col, cursor_row, out);
    if (!cursor_shown_ || !cursor_known_) out += "\x1b[?25h";
  } else if (cursor_shown_ || !cursor_known_) {
    out += "\x1b[?25l";
  }
  cursor_shown_ = visible;
  cursor_known_ = true;
}

// --- the host terminal

namespace {

constexpr uint64_t kFrameIntervalMs = 16;  // about 60 frames a second
constexpr int kChangesPerClockCheck = 32;
// Pastes come bracketed, so the key reader tells them from typing.
constexpr char kEnterSequence[] = "\x1b[?1049h\x1b[?7l\x1b[?2004h";
// Colours off, cursor on, autowrap on, pastes plain, main screen.
constexpr char kLeaveSequence[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?2004l\x1b[?1049l";

// What the signal handlers may touch.
std::atomic<bool> modes_changed{false};
termios saved_modes{};
std::atomic<bool> resized{false};
std::atomic<bool> stopped{false};

void WriteAllSignalSafe(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
    } else {
      return;
    }
  }
}

// Async-signal-safe: write(2) and tcsetattr(3) only.
void RestoreModes() {
  if (!modes_changed.exchange(false)) return;
  const int saved_errno = errno;
  WriteAllSignalSafe(STDOUT_FILENO, kLeaveSequence, sizeof kLeaveSequence - 1);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
  errno = saved_errno;
}

bool EnterModes() {
  termios raw = saved_modes;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  modes_changed = true;
  WriteAllSignalSafe(STDOUT_FILENO, kEnterSequence, sizeof kEnterSequence - 1);
  return true;
}

constexpr int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous_actions[std::size(kFatalSignals)];

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  RestoreModes();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    const struct sigaction& previous = previous_actions[i];
    if (previous.sa_flags & SA_SIGINFO) {
      if (previous.sa_sigaction) return previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      return previous.sa_handler(sig);
    }
  }
  // The default action, now that the terminal is back: it runs when the
  // handler returns (or at once for a fault, which repeats).
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnResize(int) { resized = true; }

void OnStop(int) {
  // Ctrl-Z from another process group, or kill -TSTP: give the terminal
  // back while stopped and take it again on SIGCONT.
  if (modes_changed) {
    RestoreModes();
    stopped = true;
  }
  raise(SIGSTOP);
}

void OnContinue(int) { resized = true; }

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void OnTerminate() {
  RestoreModes();
  if (previous_terminate) previous_terminate();
  std::abort();
}

class HostTerminal final : public TextScreen::Observer {
 public:
  bool Start() {
    if (active_) return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
    if (tcgetattr(STDIN_FILENO, &saved_modes) != 0) return false;
    InstallHandlersOnce();
    if (!EnterModes()) return false;
    owner_ = std::this_thread::get_id();
    active_ = true;
    ReadHostSize();
    redraw_pending_ = true;
    AddWaitHook(&WaitHook);
    Screen().SetObserver(this);
    Present();
    return true;
  }

  // The last screen is left on the main screen, so a fatal message stays
  // readable (a normal end has cleared it).
  void Stop(bool at_exit) {
    if (!active_) return;
    // Someone else (a fatal signal, the exit chain) may have put the modes
    // back already: then nothing more is drawn.
    const bool ours = modes_changed.load();
    if (ours && !suspended_) Present();
    Screen().SetObserver(nullptr);
    RemoveWaitHook(&WaitHook);
    active_ = false;
    RestoreModes();
    if (ours && OnOwnerThread()) LeaveLastScreen();
    if (!at_exit && !suspended_) PauseHostKeyboard();
    suspended_ = false;
  }

  bool active() const { return active_; }

  const TextScreen& Shown() const { return other_ != nullptr ? *other_ : Screen(); }

  void ShowOther(const TextScreen* screen) {
    if (screen == other_) return;
    other_ = screen;
    // Another screen's change count says nothing of this one; the renderer
    // still sends only the cells that differ.
    presented_count_ = UINT64_MAX;
    Present();
  }

  void Suspend() {
    if (!active_ || suspended_ || !OnOwnerThread()) return;
    Present();
    PauseHostKeyboard();
    suspended_ = true;
    RestoreModes();
  }

  void Resume() {
    if (!active_ || !suspended_ || !OnOwnerThread()) return;
    suspended_ = false;
    EnterModes();
    ReadHostSize();
    redraw_pending_ = true;
    ResumeHostKeyboard();
    Present();
  }

  void Present() {
    if (!active_ || suspended_ || !OnOwnerThread()) return;
    if (stopped.exchange(false)) {
      EnterModes();
      redraw_pending_ = true;
    }
    if (!modes_changed) return;  // given back on the way out
    if (resized.exchange(false)) {
      ReadHostSize();
      redraw_pending_ = true;
    }
    const TextScreen& screen = Shown();
    if (screen.ChangeCount() == presented_count_ && !bell_pending_ && !redraw_pending_) return;
    if (redraw_pending_) renderer_.Invalidate();
    redraw_pending_ = false;
    frame_.clear();
    renderer_.Render(screen, frame_);
    if (bell_pending_) frame_ += '\a';
    bell_pending_ = false;
    presented_count_ = screen.ChangeCount();
    last_frame_ms_ = MonotonicMilliseconds();
    WriteAllSignalSafe(STDOUT_FILENO, frame_.data(), frame_.size());
  }

  // At most one frame per interval while the screen keeps changing: the
  // changes themselves and the frequent idle calls present when one is
  // due; a frame held back goes out at the next idle call (a tick at most)
  // or before a pause.
  void PresentIfDue() {
    if (!OnOwnerThread()) return;
    if (MonotonicMilliseconds() - last_frame_ms_ >= kFrameIntervalMs) Present();
  }

  // Reading the clock on every character costs more than drawing; every
  // few dozen changes is often enough to keep the frame rate.
  void ScreenChanged() override {
    if (++changes_unchecked_ < kChangesPerClockCheck) return;
    changes_unchecked_ = 0;
    PresentIfDue();
  }

  void ScreenBell() override {
    bell_pending_ = true;
    Present();
  }

 private:
  static void WaitHook(WaitKind kind);

  bool OnOwnerThread() const { return owner_ == std::this_thread::get_id(); }

  void ReadHostSize() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      renderer_.SetHostSize(size.ws_col, size.ws_row);
    }
  }

  void InstallHandlersOnce() {
    if (handlers_installed_) return;
    handlers_installed_ = true;
    // The chain's procedures may run in a signal handler: only the
    // async-signal-safe restore there. Joined first, so that our signal
    // handlers come after the chain's and pass signals on to them, and our
    // atexit below runs before the chain's and can still draw.
    AddExitProcedure(&RestoreModes);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction current{};
      sigaction(kFatalSignals[i], nullptr, &current);
      previous_actions[i] = current;
      if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
      struct sigaction action{};
      action.sa_sigaction = &OnFatalSignal;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(kFatalSignals[i], &action, nullptr);
    }
    struct sigaction action{};
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    action.sa_handler = &OnResize;
    sigaction(SIGWINCH, &action, nullptr);
    action.sa_handler = &OnContinue;
    sigaction(SIGCONT, &action, nullptr);
    action.sa_handler = &OnStop;
    sigaction(SIGTSTP, &action, nullptr);
    previous_terminate = std::set_terminate(&OnTerminate);
    std::atexit([] { Instance().Stop(true); });
  }

  // A fatal message the program left on its screen stays readable.
  void LeaveLastScreen() {
    const TextScreen& screen = Screen();
    int last = 0;
    std::string rows[kScreenRows];
    for (int row = 1; row <= kScreenRows; ++row) {
      int end = kScreenColumns;
      while (end > 0 && (screen.CellAt(end, row).ch == ' ' || screen.CellAt(end, row).ch == 0)) --end;
      for (int col = 1; col <= end; ++col) ScreenRenderer::AppendGlyph(screen.CellAt(col, row).ch, rows[row - 1]);
      if (end > 0) last = row;
    }
    std::string text;
    for (int row = 1; row <= last; ++row) text += rows[row - 1] + "\r\n";
    WriteAllSignalSafe(STDOUT_FILENO, text.data(), text.size());
  }

 public:
  static HostTerminal& Instance() {
    static HostTerminal* terminal = new HostTerminal;  // outlives exit handlers
    return *terminal;
  }

 private:
  ScreenRenderer renderer_;
  std::string frame_;
  std::thread::id owner_;
  uint64_t presented_count_ = 0;
  uint64_t last_frame_ms_ = 0;
  bool redraw_pending_ = true;
  const TextScreen* other_ = nullptr;
  int changes_unchecked_ = 0;
  bool bell_pending_ = false;
  bool active_ = false;
  bool suspended_ = false;
  bool handlers_installed_ = false;
};

void HostTerminal::WaitHook(WaitKind kind) {
  if (kind == WaitKind::Pause) {
    Instance().Present();
  } else {
    Instance().PresentIfDue();
  }
}

}  // namespace

bool StartHostTerminal() { return HostTerminal::Instance().Start(); }
void StopHostTerminal() { HostTerminal::Instance().Stop(false); }
bool HostTerminalActive() { return HostTerminal::Instance().active(); }
void PresentScreen() { HostTerminal::Instance().Present(); }
void ShowOtherScreen(const TextScreen* screen) { HostTerminal::Instance().ShowOther(screen); }
const TextScreen& ShownScreen() { return HostTerminal::Instance().Shown(); }
void SuspendHostTerminal() { HostTerminal::Instance().Suspend(); }
void ResumeHostTerminal() { HostTerminal::Instance().Resume(); }

}  // namespace talvern::platform
