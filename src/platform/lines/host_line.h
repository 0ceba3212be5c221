#pragma once
// The far side of an emulated UART: a host line (serial device, pty, TCP,
// child process, loopback, virtual modem, scripted peer). The UART model
// sends through it and takes received bytes from it; the line tells its
// listener when something changed, from whatever thread it runs on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvern::platform {

// Modem status lines as the 8250's MSR lays them out (high nibble).
namespace line_signal {
inline constexpr uint8_t kCts = 0x10;
inline constexpr uint8_t kDsr = 0x20;
inline constexpr uint8_t kRi = 0x40;
inline constexpr uint8_t kDcd = 0x80;
}  // namespace line_signal

// Receive errors as the 8250's LSR lays them out.
namespace line_error {
inline constexpr uint8_t kOverrun = 0x02;
inline constexpr uint8_t kParity = 0x04;
inline constexpr uint8_t kFraming = 0x08;
inline constexpr uint8_t kBreak = 0x10;
}  // namespace line_error

// What a line carries to its far side besides bytes.
namespace line_control {
inline constexpr uint8_t kDtr = 0x01;    // DTR (and RTS) reach a device
inline constexpr uint8_t kBreak = 0x02;  // a break reaches the far side
}  // namespace line_control

struct LineSettings {
  int32_t baud = 2400;
  uint8_t data_bits = 8;
  uint8_t parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stop_bits = 1;
};

// Called on the line's own threads. A call must not wait for the CPU lock
// (or anything else the caller of SetListener may hold): SetListener waits
// for a call in progress, and no call follows SetListener(nullptr).
class LineListener {
 public:
  virtual ~LineListener() = default;
  // Received bytes became available.
  virtual void LineRxReady() = 0;
  // Modem lines changed; `deltas` in MSR delta layout (0x01 CTS, 0x02 DSR,
  // 0x04 trailing edge of RI, 0x08 DCD) so a short pulse still counts.
  virtual void LineSignalsChanged(uint8_t deltas) = 0;
  // The transmit queue has room again.
  virtual void LineTxSpace() = 0;
};

class HostLine {
 public:
  virtual ~HostLine() = default;

  // What the line is, for messages ("/dev/ttyUSB0", "pty /dev/pts/3", ...).
  virtual std::string Describe() const = 0;
  virtual void SetListener(LineListener* listener) = 0;

  // Queues up to `n` bytes for sending; returns how many it took (0 when the
  // host queue is full). Never blocks, no system call per byte.
  virtual std::size_t Write(const uint8_t* data, std::size_t n) = 0;
  // Write for a sender that ends each run with EndOutputRun: a short run
  // may wait for that end instead of waking the line at once.
  virtual std::size_t WriteInRun(const uint8_t* data, std::size_t n) { return Write(data, n); }
  // Bytes queued and not yet handed to the host.
  virtual std::size_t TxQueued() const = 0;
  // Bytes handed to the host that the far end has not read yet, where the
  // kind of line can say (the input queue of a child's pty; none for other
  // lines): closing the line hangs the child up, and what it had not read
  // is lost.
  virtual std::optional<std::size_t> FarUnread() const { return std::nullopt; }
  // Whether the far end has emptied its input queue since it last wrote to
  // us, where the kind of line can tell (a child on our pty; nullopt for the
  // others). A flush reported together with that output counts: the kernel
  // does not say which of the two came first.
  virtual std::optional<bool> FarInputFlushed() const { return std::nullopt; }
  // Bytes handed to the host that it has not yet sent on, where the kernel
  // says: a serial device's output queue, the bytes a TCP connection's far
  // end has not acknowledged. Closing then may lose them.
  virtual std::size_t HostUnsent() const { return 0; }
  // The sender has nothing more for now: what is queued goes to the host at
  // once instead of waiting to be gathered with output that is not coming.
  virtual void EndOutputRun() {}
  // Drops what is queued and not yet handed to the host, and what the host
  // itself still holds where the kind of line can say (a terminal's output
  // queue: a pty, a serial device). Output that is out of date must not
  // keep the far end waiting.
  virtual void DiscardOutput() {}

  // Takes received bytes: either a run of clean bytes, or one byte whose
  // line_error bits are stored in `errors` (a break arrives as 0x00 with
  // kBreak|kFraming). Returns 0 when nothing is there. Never blocks.
  virtual std::size_t Read(uint8_t* data, std::size_t max, uint8_t& errors) = 0;
  // Bytes waiting; a serial device may count a byte with errors as up to
  // three. Zero means Read finds nothing.
  virtual std::size_t RxAvailable() const = 0;

  // Current modem status lines (line_signal bits).
  virtual uint8_t Signals() const = 0;
  virtual void SetControlLines(bool dtr, bool rts) = 0;
  // Rate and framing, when they take effect in the UART.
  virtual void Configure(const LineSettings& settings) = 0;
  virtual void SetBreak(bool on) = 0;

  // line_control bits: which of SetControlLines and SetBreak the far side
  // sees. Lines without modem lines (TCP, a child process) have none.
  virtual uint8_t Controls() const { return 0; }
  // The line runs at the rate it is configured to (a serial device); the
  // others move bytes as fast as the host does.
  virtual bool HasLineRate() const { return false; }
  // A device that went away (unplugged); it is reopened with the same
  // settings when its path comes back.
  virtual bool Gone() const { return false; }
  // The far end ended of its own accord and said it succeeded (a command
  // that exited with status 0). What it wrote last may still have been
  // lost: a program on a pty that flushes its output as it exits discards
  // bytes the kernel had not yet handed over.
  virtual bool EndedWithSuccess() const { return false; }
  // The far end was there and is gone for good (a command that ended, a
  // connection the far side closed): nothing comes on this line again until
  // it is reopened. Unlike a line that never had carrier, a transfer begun
  // on it cannot wait for anyone.
  virtual bool FarEndEnded() const { return false; }
  // Why the far end went away ("the program ended with status 0",
  // "connection closed"), for the user; empty while it is there. A change
  // counts in LineStateChanges.
  virtual std::string EndReason() const { return {}; }
};

// Counts every time a line goes away or comes back, so a screen can redraw
// without asking each line.
uint32_t LineStateChanges();
void NoteLineStateChange();

// Opens a line by its name: a device path, "pty", "tcp:HOST:PORT",
// "listen:[ADDR:]PORT", "exec:COMMAND", "stdio", "fd:N" (a copy of an
// inherited stream descriptor), "loopback", "modem[,...]".
// On failure returns nullptr with the reason in `error`.
std::unique_ptr<HostLine> OpenHostLine(std::string_view name, std::string& error);

// "modem[,OPTIONS]" is opened by the virtual modem, which sits above the
// lines and hands its factory in; without it the name is refused.
using ModemLineFactory = std::unique_ptr<HostLine> (*)(std::string_view options, std::string& error);
void SetModemLineFactory(ModemLineFactory factory);

// What a line has to tell the user once it is open (a new pty's name).
// Standard error unless a sink is set; the full-screen terminal shows it
// on its message row instead.
using LineNoticeSink = void (*)(const std::string& text);
void SetLineNoticeSink(LineNoticeSink sink);
void PostLineNotice(const std::string& text);

// A line on a connected stream descriptor (one end of a socket pair, say),
// which it takes over and closes. Carrier is on until the far end closes.
std::unique_ptr<HostLine> MakeDescriptorLine(int fd, std::string description, std::string& error);

}  // namespace talvern::platform
