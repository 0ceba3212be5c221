// A real serial port (/dev/ttyUSB0, /dev/serial/by-id/...). termios2 with
// BOTHER takes any rate the UART's divisor gives; the line is raw and 8-bit
// clean, with no flow control of the kernel's own (the driver works RTS and
// CTS itself). Bad characters and breaks come through PARMRK marks, modem
// line changes from a thread blocked in TIOCMIWAIT, counted with TIOCGICOUNT
// so that a pulse shorter than our look at it still registers. A device that
// goes away (a USB adapter pulled, a board power-cycled) leaves the line
// open and gone; its path is tried again every quarter second and the device
// reopened with the settings it had.
//
// <termios.h> must stay out of this file: it clashes with <asm/termbits.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/lines/host_line_kinds.h"
#include "platform/lines/pumped_line.h"
#include "platform/lines/serial_termios.h"
#include "platform/support/exit_chain.h"

namespace talvern::platform {
namespace {

constexpr int kModemWaitMask = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD;
// Without TIOCMIWAIT (some USB adapters) the lines are looked at this often.
constexpr int kModemPollMs = 100;
// The most output we queue, in tenths of a second of line time.
constexpr std::size_t kTxQueueTenths = 1;
constexpr std::size_t kMinTxQueue = 256;
// How often the path of a device that went away is tried.
constexpr long kReopenIntervalNs = 250'000'000;
// Unix 98 pty slaves: no modem lines, and a break goes nowhere.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

// Interrupts the watcher's TIOCMIWAIT when the line closes.
int WakeSignal() { return SIGRTMIN + 5; }

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the ioctl must return EINTR
    sigaction(WakeSignal(), &sa, nullptr);
  });
}

uint8_t SignalsFromModemBits(int bits) {
  uint8_t s = 0;
  if (bits & TIOCM_CTS) s |= line_signal::kCts;
  if (bits & TIOCM_DSR) s |= line_signal::kDsr;
  if (bits & TIOCM_RNG) s |= line_signal::kRi;
  if (bits & TIOCM_CD) s |= line_signal::kDcd;
  return s;
}

std::string GroupHint(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  char buffer[1024];
  group g{};
  group* found = nullptr;
  if (getgrgid_r(st.st_gid, &g, buffer, sizeof buffer, &found) != 0 || !found || st.st_gid == 0)
    return " (check the device's permissions)";
  return std::string(" (is the user in the ") + found->gr_name + " group?)";
}

// A device gets back the settings it had when we opened it, also on an end
// no destructor sees (a signal, a fault): the next program to open it finds
// it as it was. Whoever takes a slot's descriptor first restores it.
struct SavedDevice {
  std::atomic<int> fd{-1};
  termios2 settings{};
};
constexpr int kMaxSavedDevices = 8;
SavedDevice saved_devices[kMaxSavedDevices];
std::mutex saved_devices_mutex;

void RestoreDeviceSlot(SavedDevice& slot) {
  const int fd = slot.fd.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  ioctl(fd, TCSETS2, &slot.settings);
  ioctl(fd, TIOCNXCL);
}

void RestoreAllDevices() {
  for (SavedDevice& slot : saved_devices) RestoreDeviceSlot(slot);
}

void RememberDevice(int fd, const termios2& settings) {
  static std::once_flag once;
  std::call_once(once, [] { AddExitProcedure(&RestoreAllDevices); });
  std::lock_guard lock(saved_devices_mutex);
  for (SavedDevice& slot : saved_devices) {
    if (slot.fd.load(std::memory_order_acquire) >= 0) continue;
    slot.settings = settings;
    slot.fd.store(fd, std::memory_order_release);
    return;
  }
}

void RestoreDevice(int fd) {
  std::lock_guard lock(saved_devices_mutex);
  for (SavedDevice& slot : saved_devices) {
    if (slot.fd.load(std::memory_order_acquire) == fd) RestoreDeviceSlot(slot);
  }
}

struct OpenedDevice {
  int fd = -1;
  uint8_t signals = 0;
  bool modem_lines = false;
  bool pty_slave = false;
};

// Opens, locks and puts the device in raw mode; false with the reason.
bool OpenDevice(const std::string& path, OpenedDevice& device, std::string& error) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    error = path + ": " + std::strerror(e);
    if (e == EACCES || e == EPERM) error += GroupHint(path);
    if (e == EBUSY) error += " (in use by another program)";
    return false;
  }
  auto fail = [&](const std::string& reason) {
    error = path + ": " + reason;
    close(fd);
    return false;
  };
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return fail("not a serial device");
  // TIOCEXCL keeps out other opens; the lock also covers programs that are
  // allowed to open regardless (root) but ask first.
  ioctl(fd, TIOCEXCL);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail(std::string(std::strerror(EBUSY)) + " (in use by another program)");
  const termios2 found = t;
  MakeRawSerial(t);
  if (ioctl(fd, TCSETS2, &t) != 0) return fail(std::strerror(errno));
  RememberDevice(fd, found);
  ioctl(fd, TCFLSH, TCIFLUSH);  // what arrived before we opened is stale

  int bits = 0;
  device.fd = fd;
  device.modem_lines = ioctl(fd, TIOCMGET, &bits) == 0;
  device.signals = device.modem_lines ? SignalsFromModemBits(bits) : uint8_t(kNoModemLines | line_signal::kDcd);
  struct stat st {};
  device.pty_slave = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= kPtySlaveMajorFirst &&
                     major(st.st_rdev) <= kPtySlaveMajorLast;
  return true;
}

class SerialDeviceLine final : public PumpedLine {
 public:
  SerialDeviceLine(const std::string& path, const OpenedDevice& device)
      : PumpedLine(path, device.signals,
                   PumpOptions{.rx_capacity = 64 * 1024, .tx_capacity = 64 * 1024, .parmrk = true}),
        path_(path),
        fd_(device.fd),
        modem_lines_(device.modem_lines),
        can_break_(!device.pty_slave),
        pty_slave_(device.pty_slave) {}

  ~SerialDeviceLine() override {
    {
      // A reopening on the pump thread must not start a watcher now.
      std::lock_guard lock(watcher_mutex_);
      closing_ = true;
      StopWatcher();
    }
    StopPump();
    if (fd_ >= 0) {
      RestoreDevice(fd_);
      close(fd_);
    }
    if (reopen_timer_ >= 0) close(reopen_timer_);
  }

  uint8_t Controls() const override {
    std::lock_guard lock(control_mutex_);
    return static_cast<uint8_t>((modem_lines_ && control_supported_ ? line_control::kDtr : 0) |
                                (can_break_ ? line_control::kBreak : 0));
  }
  bool Gone() const override { return gone_.load(); }
  bool HasLineRate() const override { return true; }
  // Not yet on the wire; a pty slave standing in for a device says 0.
  std::size_t HostUnsent() const override {
    std::lock_guard lock(control_mutex_);
    return KernelOutputQueue(fd_);
  }

  bool Start(std::string& error) {
    CountOverruns();
    pump_.Attach(fd_, fd_);
    pump_.SetTxLimit(kMinTxQueue * 4);
    if (!pump_.Start(error)) return false;
    std::lock_guard lock(watcher_mutex_);
    if (modem_lines_) StartWatcher();
    return true;
  }

  void SetControlLines(bool dtr, bool rts) override {
    std::lock_guard lock(control_mutex_);
    SetControlLinesLocked((dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0));
  }

  void Configure(const LineSettings& settings) override {
    if (settings.baud <= 0) return;
    std::lock_guard lock(control_mutex_);
    settings_ = settings;
    configured_ = true;
    ApplySettingsLocked();
  }

  void SetBreak(bool on) override {
    std::lock_guard lock(control_mutex_);
    break_on_ = on;
    if (fd_ >= 0) ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
  }

 protected:
  void PumpHangup() override {
    // Unplugged: every line falls, and the path is watched for its return.
    // The old descriptor goes at once, or the device would come back under
    // another name.
    UpdateSignals(0);
    {
      std::lock_guard lock(watcher_mutex_);
      StopWatcher();
    }
    {
      std::lock_guard lock(control_mutex_);
      RestoreDevice(fd_);  // frees its slot before the number is reused
      close(fd_);
      fd_ = -1;
      control_known_ = false;
    }
    if (reopen_timer_ < 0) reopen_timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (reopen_timer_ >= 0) {
      const itimerspec every{{0, kReopenIntervalNs}, {0, kReopenIntervalNs}};
      timerfd_settime(reopen_timer_, 0, &every, nullptr);
      pump_.SetAuxDescriptor(reopen_timer_);
    }
    clock_gettime(CLOCK_REALTIME_COARSE, &gone_since_);  // the clock of file times
    gone_.store(true);
    NoteLineStateChange();
  }

  void PumpAuxReady() override {
    uint64_t expirations = 0;
    if (read(reopen_timer_, &expirations, sizeof expirations) < 0 && errno == EAGAIN) return;
    if (pty_slave_ && !LinkMadeSinceGone()) return;
    std::string error;
    OpenedDevice device;
    if (!OpenDevice(path_, device, error)) return;
    {
      std::lock_guard lock(control_mutex_);
      fd_ = device.fd;
      modem_lines_ = device.modem_lines;
      can_break_ = !device.pty_slave;
      pty_slave_ = device.pty_slave;
      control_supported_ = true;
      if (configured_) ApplySettingsLocked();
      SetControlLinesLocked(control_bits_);
      if (break_on_) ioctl(fd_, TIOCSBRK);
    }
    const itimerspec off{};
    timerfd_settime(reopen_timer_, 0, &off, nullptr);
    pump_.SetAuxDescriptor(-1);
    CountOverruns();
    pump_.Attach(fd_, fd_);
    gone_.store(false);
    UpdateSignals(device.signals);
    {
      std::lock_guard lock(watcher_mutex_);
      if (modem_lines_ && !closing_) StartWatcher();
    }
    NoteLineStateChange();
  }

 private:
  // A pty's number is soon given to someone else's terminal, so a pty comes
  // back only through a link made after it went (the way a by-id name is
  // made anew for a device that returns), never by its own name.
  bool LinkMadeSinceGone() const {
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return st.st_ctim.tv_sec > gone_since_.tv_sec ||
           (st.st_ctim.tv_sec == gone_since_.tv_sec && st.st_ctim.tv_nsec >= gone_since_.tv_nsec);
  }

  // With control_mutex_ held. While the device is gone the wanted lines are
  // only remembered; the first call on an open device sets both.
  void SetControlLinesLocked(int want) {
    if (fd_ < 0) {
      control_bits_ = want;
      return;
    }
    const int changed = control_known_ ? (want ^ control_bits_) : (TIOCM_DTR | TIOCM_RTS);
    const int on = changed & want;
    const int off = changed & ~want;
    // A device without modem lines (a pty slave) answers ENOTTY or EINVAL;
    // receive flow control would otherwise repeat the failing call for
    // every swing of RTS.
    if (control_supported_) {
      if ((on && ioctl(fd_, TIOCMBIS, &on) != 0 && (errno == ENOTTY || errno == EINVAL)) ||
          (off && ioctl(fd_, TIOCMBIC, &off) != 0 && (errno == ENOTTY || errno == EINVAL))) {
        control_supported_ = false;
      }
    }
    control_bits_ = want;
    control_known_ = true;
  }

  // With control_mutex_ held.
  void ApplySettingsLocked() {
    if (fd_ < 0) return;
    const LineSettings& settings = settings_;
    termios2 t{};
    if (ioctl(fd_, TCGETS2, &t) != 0) return;
    MakeRawSerial(t);
    ApplyLineSettings(t, settings);
    ioctl(fd_, TCSETS2, &t);
    pump_.SetMarkErrors(settings.parity ? line_error::kParity : line_error::kFraming);
    // Bits per character with start, parity and stop bits.
    const std::size_t bits = 1u + settings.data_bits + (settings.parity ? 1u : 0u) + settings.stop_bits;
    const std::size_t per_second = std::size_t(settings.baud) / bits;
    pump_.SetTxLimit(std::max(kMinTxQueue, per_second * kTxQueueTenths / 10));
  }

  // Pump thread (or before it starts): where the overrun count stands now.
  void CountOverruns() {
    serial_icounter_struct counts{};
    overruns_counted_ = ioctl(fd_, TIOCGICOUNT, &counts) == 0;
    overruns_ = long(counts.overrun) + long(counts.buf_overrun);
  }

 protected:
  // The kernel counts characters lost to overruns but does not mark them;
  // the UART shows an overrun with the next character, so do we.
  uint8_t PumpCountedErrors() override {
    if (!overruns_counted_ || fd_ < 0) return 0;
    serial_icounter_struct now{};
    if (ioctl(fd_, TIOCGICOUNT, &now) != 0) return 0;
    const long overruns = long(now.overrun) + long(now.buf_overrun);
    const bool more = overruns != overruns_;
    overruns_ = overruns;
    return more ? line_error::kOverrun : 0;
  }

 private:
  // With watcher_mutex_ held.
  void StartWatcher() {
    watcher_stop_.store(false);
    watcher_done_.store(false);
    InstallWakeHandler();
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
      watcher_ = std::thread([this] { Watch(); });
    } catch (const std::system_error&) {
      // No watcher: the lines keep their first image.
      watcher_done_.store(true);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }

  void StopWatcher() {
    if (!watcher_.joinable()) return;
    watcher_stop_.store(true);
    // The signal may land just before the thread blocks; repeat until it has
    // seen the stop flag.
    while (!watcher_done_.load()) {
      pthread_kill(watcher_.native_handle(), WakeSignal());
      poll(nullptr, 0, 1);
    }
    watcher_.join();
  }

  void Watch() {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    serial_icounter_struct before{};
    const bool counted = ioctl(fd_, TIOCGICOUNT, &before) == 0;
    bool can_wait = true;
    while (!watcher_stop_.load()) {
      if (can_wait) {
        if (ioctl(fd_, TIOCMIWAIT, kModemWaitMask) != 0) {
          if (errno == EINTR) continue;
          if (errno == EIO) break;  // the device went away
          can_wait = false;
        }
      } else {
        poll(nullptr, 0, kModemPollMs);
      }
      uint8_t pulses = 0;
      serial_icounter_struct now{};
      if (counted && ioctl(fd_, TIOCGICOUNT, &now) == 0) {
        if (now.cts != before.cts) pulses |= 0x01;
        if (now.dsr != before.dsr) pulses |= 0x02;
        if (now.rng != before.rng) pulses |= 0x04;
        if (now.dcd != before.dcd) pulses |= 0x08;
        before = now;
      }
      int bits = 0;
      if (ioctl(fd_, TIOCMGET, &bits) != 0) {
        if (errno == EIO) break;
        continue;
      }
      UpdateSignals(SignalsFromModemBits(bits), pulses);
    }
    watcher_done_.store(true);
  }

  const std::string path_;
  // fd_, the line images and the settings are guarded by control_mutex_; the
  // pump and watcher threads read fd_ while it cannot change (the watcher is
  // stopped across a reopening, which runs on the pump thread).
  int fd_;
  bool modem_lines_;
  bool can_break_;
  mutable std::mutex control_mutex_;
  LineSettings settings_;
  bool configured_ = false;
  bool break_on_ = false;
  bool pty_slave_;         // pump thread, as the two below
  timespec gone_since_{};
  int reopen_timer_ = -1;
  std::atomic<bool> gone_{false};
  bool control_known_ = false;
  bool control_supported_ = true;
  int control_bits_ = 0;
  // Pump thread only, after Start.
  bool overruns_counted_ = false;
  long overruns_ = 0;
  std::mutex watcher_mutex_;  // starting and stopping the watcher
  bool closing_ = false;
  std::thread watcher_;
  std::atomic<bool> watcher_stop_{false};
  std::atomic<bool> watcher_done_{false};
};

}  // namespace

std::unique_ptr<HostLine> OpenSerialDeviceLine(const std::string& path, std::string& error) {
  OpenedDevice device;
  if (!OpenDevice(path, device, error)) return nullptr;
  auto line = std::make_unique<SerialDeviceLine>(path, device);
  if (!line->Start(error)) return nullptr;
  return line;
}

}  // namespace talvern::platform
