// talvern-xfer: the transfer engines for scripts, CI jobs and the far end of
// an SSH session. The line is a COM port of the emulated PC with the named
// host line behind it, so the engines run on the same port stack as the
// terminal program.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvern_version.h"

#include "platform/support/bios_ticks.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/pc_serial_ports.h"
#include "platform/vmodem/virtual_modem.h"
#include "serial/error_codes.h"
#include "serial/uart_driver.h"
#include "serial/uart_comm_port.h"
#include "transfer/engine_factory.h"
#include "transfer/kermit/kermit_engine.h"

namespace talvern {
namespace {

constexpr uint8_t kComPort = 0;  // COM1

// Exit statuses, as the man page gives them.
constexpr int kExitFailed = 1;  // a transfer failed
constexpr int kExitUsage = 2;   // a bad command line
constexpr int kExitLine = 3;    // the line could not be opened, or its far end went away
constexpr uint16_t kInputBuffer = 32768;
constexpr uint16_t kOutputBuffer = 16384;

std::atomic<bool> interrupted{false};

void OnSignal(int) {
  interrupted = true;
  platform::SignalWake();
}

// The engine whose line is watched, and since when its carrier is gone.
TransferProtocol* watched = nullptr;
class Report;
Report* live_report = nullptr;
void TickReport();
std::chrono::steady_clock::time_point dropped_since{};

// A signal, or a line that went dead during a transfer begun with carrier
// (the child ended, the connection closed, DCD dropped). The short grace
// lets the peer's last bytes, read before the drop, reach the engine first.
bool UserAbort() {
  TickReport();
  if (interrupted.load()) return true;
  if (!watched || !watched->LineDropped()) {
    dropped_since = {};
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (dropped_since == std::chrono::steady_clock::time_point{}) dropped_since = now;
  return now - dropped_since >= std::chrono::milliseconds(500);
}

struct Args {
  bool send = false;
  std::string protocol;
  std::string line = "stdio";
  int32_t baud = 115200;
  std::string dir;
  bool overwrite = false;
  bool resume = false;
  kermit::PrefixLevel kermit_prefix = kermit::PrefixLevel::Cautious;
  uint8_t parity = parity::kNone;
  std::optional<bool> kermit_streaming;  // none: on where the line loses nothing
  uint16_t wait_ticks = 0;  // 0: the default
  uint8_t retries = 0;
  bool quiet = false;
  std::vector<std::string> files;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: talvern-xfer send|receive -p PROTOCOL [--line LINE] [--baud N] [--dir DIR]\n"
               "                    [--overwrite] [--wait SECONDS] [--retries N] [--quiet] FILE...\n"
               "       talvern-xfer --help | --version\n"
               "\n"
               "Moves files over a serial line with the TALVERN engines.\n"
               "\n"
               "  -p, --protocol P  xmodem, xmodem-crc, xmodem-1k, xmodem-1k-g, ymodem, ymodem-g,\n"
               "                    ascii, zmodem, kermit\n"
               "  --line LINE       stdio (default), pty, exec:COMMAND, tcp:HOST:PORT,\n"
               "                    listen:[ADDR:]PORT or a serial device path\n"
               "  --baud N          line rate, 110 to 12000000 (default 115200); a serial device\n"
               "                    runs at any rate it takes (230400, 921600, 3000000...)\n"
               "  --dir DIR         where received files go (default: the current directory)\n"
               "  --overwrite       replace received files that exist (default: refuse them)\n"
               "  --resume          ZMODEM: continue partial files (sending: ask the receiver to)\n"
               "  --wait SECONDS    how long to wait for each handshake reply, 1 to 3600\n"
               "                    (default 10); ascii: the silence that ends a receive\n"
               "                    (default 60)\n"
               "  --retries N       handshake attempts, 1 to 255 (default 10)\n"
               "  --quiet           no progress, only the result\n"
               "  --kermit-prefix all|cautious|minimal\n"
               "                    Kermit: which control bytes get a prefix on an 8-bit line:\n"
               "                    all of them, those a line may eat (default), or only the\n"
               "                    packet mark and CR\n"
               "  --parity even|odd|mark|space|none\n"
               "                    Kermit: the line's parity (default none); added and\n"
               "                    stripped here, the 8th bit goes as a prefix\n"
               "  --kermit-streaming auto|on|off\n"
               "                    Kermit: data packets go back to back without answers\n"
               "                    when the peer agrees; auto (default) offers it on every\n"
               "                    line but a serial device (or stdio on one)\n"
               "\n"
               "XMODEM sends one FILE and receives into one FILE; YMODEM, ZMODEM and Kermit\n"
               "send every FILE and receive the names the sender gives, inside DIR. ASCII types\n"
               "one text FILE (up to a Ctrl-Z) and receives into one FILE until silence, a\n"
               "Ctrl-Z or Ctrl-C.\n"
               "Exit status 0 when every file went through, 1 when a transfer failed, 2 for a\n"
               "bad command line, 3 when the line cannot be opened or its far end went away.\n");
}

bool Parse(int argc, char** argv, Args& a) {
  if (argc < 2) return false;
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h") {
    Usage(stdout);
    std::exit(0);
  }
  if (verb == "--version" || verb == "-V") {
    std::printf("talvern-xfer %s\n", TALVERN_VERSION);
    std::exit(0);
  }
  if (verb != "send" && verb != "receive") return false;
  a.send = verb == "send";
  for (int i = 2; i < argc; ++i) {
    const std::string s = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (s == "--help" || s == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (s == "-p" || s == "--protocol") {
      if (!value(a.protocol)) return false;
    } else if (s == "--line") {
      if (!value(a.line)) return false;
    } else if (s == "--baud") {
      if (!value(v)) return false;
      const std::optional<int32_t> rate = talvern::uart::ParseBaudRate(v);
      if (!rate) {
        std::fprintf(stderr, "talvern-xfer: no such baud rate '%s' (%d to %d)\n", v.c_str(), talvern::uart::kLowestBaud,
                     talvern::uart::kHighestBaud);
        return false;
      }
      a.baud = *rate;
    } else if (s == "--dir") {
      if (!value(a.dir)) return false;
    } else if (s == "--overwrite") {
      a.overwrite = true;
    } else if (s == "--resume") {
      a.resume = true;
    } else if (s == "--wait") {
      if (!value(v)) return false;
      const std::optional<uint16_t> ticks = WaitTicksOf(v);
      if (!ticks) {
        std::fprintf(stderr, "talvern-xfer: --wait takes whole seconds, 1 to %d\n", kMaxWaitSeconds);
        return false;
      }
      a.wait_ticks = *ticks;
    } else if (s == "--retries") {
      if (!value(v)) return false;
      const std::optional<uint8_t> retries = RetriesOf(v);
      if (!retries) {
        std::fprintf(stderr, "talvern-xfer: --retries takes a whole number, 1 to 255\n");
        return false;
      }
      a.retries = *retries;
    } else if (s == "--kermit-prefix") {
      if (!value(v)) return false;
      if (v == "all") {
        a.kermit_prefix = kermit::PrefixLevel::All;
      } else if (v == "cautious") {
        a.kermit_prefix = kermit::PrefixLevel::Cautious;
      } else if (v == "minimal") {
        a.kermit_prefix = kermit::PrefixLevel::Minimal;
      } else {
        std::fprintf(stderr, "talvern-xfer: --kermit-prefix takes all, cautious or minimal\n");
        return false;
      }
    } else if (s == "--kermit-streaming") {
      if (!value(v)) return false;
      if (v == "auto") {
        a.kermit_streaming.reset();
      } else if (v == "on" || v == "off") {
        a.kermit_streaming = v == "on";
      } else {
        std::fprintf(stderr, "talvern-xfer: --kermit-streaming takes auto, on or off\n");
        return false;
      }
    } else if (s == "--parity") {
      if (!value(v)) return false;
      static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
      const auto* at = std::find(std::begin(kNames), std::end(kNames), v);
      if (at == std::end(kNames)) {
        std::fprintf(stderr, "talvern-xfer: --parity takes even, odd, mark, space or none\n");
        return false;
      }
      a.parity = static_cast<uint8_t>(at - std::begin(kNames));
    } else if (s == "--quiet" || s == "-q") {
      a.quiet = true;
    } else if (s == "--") {
      for (++i; i < argc; ++i) a.files.emplace_back(argv[i]);
    } else if (!s.empty() && s[0] == '-') {
      std::fprintf(stderr, "talvern-xfer: unknown option %s\n", s.c_str());
      return false;
    } else {
      a.files.push_back(s);
    }
  }
  return !a.protocol.empty();
}

// A line that loses nothing: everything but a serial device, and standard
// input that is a terminal other than a pseudo-terminal (a console port).
bool LineLosesNothing(const Args& a) {
  const platform::HostLine* line = platform::ComHostLine(kComPort);
  if (line == nullptr || line->HasLineRate()) return false;
  if (a.line == "stdio" && ::isatty(STDIN_FILENO) == 1) {
    const char* name = ::ttyname(STDIN_FILENO);
    return name != nullptr && std::strncmp(name, "/dev/pts/", 9) == 0;
  }
  return true;
}

// The engine's settings from the command line, for the line opened.
EngineSettings SettingsOf(const Args& a) {
  EngineSettings s;
  s.start_wait = a.wait_ticks > 0 ? a.wait_ticks : 182;
  s.start_retries = a.retries;
  // For ASCII the wait is the silence that ends a receive.
  s.ascii_char_wait = a.wait_ticks;
  s.receive_dir = a.dir;
  s.existing_file_rule = a.overwrite ? existing_file::kOverwrite : existing_file::kRefuse;
  // ZMODEM receiving: our choice overrides the sender's (a partial file is
  // still resumed when the sender asks for it); sending, no rule leaves the
  // choice to the receiver.
  const uint8_t keep = a.send ? 0 : zmodem::ZMPROT;
  s.zmodem_rule = a.overwrite ? zmodem::ZMCLOB : keep;
  s.resume = a.resume;
  // The longest normal Kermit packet: the line's round trips bound the rate.
  s.kermit.Maxl = kermit::kMaxLen;
  s.kermit_prefix = a.kermit_prefix;
  s.kermit_parity = a.parity;
  s.kermit_streaming = a.kermit_streaming.value_or(LineLosesNothing(a));
  return s;
}

// What the user sees of the transfer: live on a terminal, else one line a file.
class Report {
 public:
  Report(bool live, bool quiet) : live_(live && !quiet), quiet_(quiet) {}

  void Progress(TransferProtocol& p) {
    current_ = &p;
    Draw(std::chrono::milliseconds(200));
  }
  // The engine waits: the elapsed time goes on while nothing arrives.
  void Tick() { Draw(std::chrono::seconds(1)); }

  void FileDone(TransferProtocol& p, LogCode code) {
    if (code == LogCode::TextReceived) {
      // A Kermit peer's message for the user.
      if (auto* k = dynamic_cast<KermitEngine*>(&p); k && !quiet_) {
        if (shown_) std::fputc('\n', stderr);
        shown_ = false;
        std::fprintf(stderr, "%s\n", k->RemoteMessage.c_str());
      }
      return;
    }
    if (code == LogCode::ReceiveStarting || code == LogCode::TransmitStarting) {
      started_ = std::chrono::steady_clock::now();
      return;
    }
    current_ = nullptr;
    const bool ok = code == LogCode::FileReceived || code == LogCode::FileSent;
    (ok ? good_ : bad_)++;
    refused_ += code == LogCode::ReceiveSkipped;
    if (quiet_) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // What crossed the line: a resume's earlier part did not. A received
    // file's figure is what it holds beyond that part.
    const long long done = code == LogCode::FileReceived ? p.FileSize : p.BytesSoFar;
    const long long bytes = std::max(0LL, done - static_cast<long long>(p.StartOffset));
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
    const char* verb = code == LogCode::FileSent                ? "sent"
                       : code == LogCode::FileReceived          ? "received"
                       : code == LogCode::ReceiveSkipped        ? "refused"
                       : code == LogCode::FileSkippedByReceiver ? "skipped by the receiver"
                                                                : "failed";
    std::string resumed;
    if (p.StartOffset > 0) {
      resumed = code == LogCode::FileReceived ? " (resumed; the file holds " + std::to_string(p.FileSize) + ")"
                                              : " (resumed at " + std::to_string(p.StartOffset) + ")";
    }
    std::fprintf(stderr, "talvern-xfer: %s %s: %lld bytes%s in %.2f s (%.0f B/s)%s%s\n", verb,
                 p.PathName.empty() ? "(no name)" : p.PathName.c_str(), bytes, resumed.c_str(), secs,
                 secs > 0 ? bytes / secs : 0.0,
                 ok ? "" : ": ", ok ? "" : ErrorMessage(LastStatus).str().c_str());
  }

  int good() const { return good_; }
  int bad() const { return bad_; }
  int refused() const { return refused_; }

 private:
  void Draw(std::chrono::steady_clock::duration every) {
    if (!live_ || current_ == nullptr || current_->PathName.empty()) return;
    const TransferProtocol& p = *current_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < every) return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - started_).count();
    const long long moved = std::max(0LL, static_cast<long long>(p.BytesSoFar - p.StartOffset));
    const long whole = static_cast<long>(secs);
    std::fprintf(stderr, "\r%s: %lld/%lld bytes, %ld:%02ld, %.0f B/s, %u errors   ", p.PathName.c_str(),
                 static_cast<long long>(p.BytesSoFar), static_cast<long long>(p.FileSize), whole / 60, whole % 60,
                 secs > 0 ? moved / secs : 0.0, p.TotalErrors);
    shown_ = true;
  }

  bool live_, quiet_;
  bool shown_ = false;
  // The file in progress, between its first progress call and its end.
  const TransferProtocol* current_ = nullptr;
  int good_ = 0, bad_ = 0, refused_ = 0;
  std::chrono::steady_clock::time_point last_{}, started_ = std::chrono::steady_clock::now();
};

void TickReport() {
  if (live_report) live_report->Tick();
}

// Waits, for as long as it keeps moving, until `count` is 0.
template <typename Count>
void WaitWhileDraining(Count count) {
  std::size_t left = SIZE_MAX;
  for (int still = 0; still < 100;) {
    const std::size_t now = count();
    if (now == 0) return;
    still = now < left ? 0 : still + 1;
    left = now;
    platform::HostSleepMilliseconds(20);
  }
}

// Everything written reaches the far end before the line closes: the host
// takes what is queued, and a child program reads its input (closing hangs
// it up). Its count ignores a line it has not finished in canonical mode,
// and a child needs a moment to act on what it read: the queue must stay
// empty for a while. False when the child ended with some of it unread.
bool DrainLine() {
  platform::HostLine* line = platform::ComHostLine(kComPort);
  if (!line) return true;
  WaitWhileDraining([&] { return line->TxQueued() + line->HostUnsent(); });
  if (!line->FarUnread()) return true;  // no reader there to wait for
  auto unread = [&] { return line->FarUnread().value_or(0); };
  auto there = [&] { return (line->Signals() & platform::line_signal::kDcd) != 0; };
  constexpr int kSettledPolls = 15;  // 300 ms
  for (int settled = 0, polls = 0; settled < kSettledPolls && polls < 500; ++polls) {
    if (!there()) return unread() == 0;
    if (unread() > 0) {
      settled = 0;
      WaitWhileDraining([&] { return there() ? unread() : 0; });
      if (unread() > 0) return there();  // one that stopped reading may read on
    } else {
      ++settled;
      platform::HostSleepMilliseconds(20);
    }
  }
  return true;
}

int Run(const Args& a) {
  // Interrupts reach the driver while the engine waits, as on the PC.
  platform::StartInterruptDispatcher();
  struct StopDispatcher {
    ~StopDispatcher() { platform::StopInterruptDispatcher(); }
  } stop_dispatcher;
  platform::SetComLine(kComPort, a.line);
  if (!platform::OpenComLine(kComPort)) {
    std::fprintf(stderr, "talvern-xfer: %s\n", platform::ComLineError(kComPort).c_str());
    return kExitLine;
  }
  auto port = OpenUartPort(kComPort, a.baud, parity::kNone, uint8_t{8}, uint8_t{1}, kInputBuffer, kOutputBuffer,
                           DefaultPortOptions);
  if (!port) {
    std::fprintf(stderr, "talvern-xfer: cannot open the line: %s\n", ErrorMessage(LastStatus).str().c_str());
    return kExitLine;
  }
  // As the terminal sets its port up: a 16550A loads its FIFO sixteen bytes
  // an interrupt, where without it every byte is an interrupt of its own.
  if (port->Record != nullptr) uart::SetUartFifo(port->Record->Base, true, uart::kFifoTriggerLevel);
  port->InstallAbortFunction(UserAbort);
  // Installed after the port: the platform's exit chain (which closes every
  // port at once) would otherwise take these signals, and the peer would
  // never hear that the transfer is off. Now they cancel it properly.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Our input buffer full: RTS tells the line to hold the peer back.
  port->EnableHardwareFlow(kInputBuffer - 4096, kInputBuffer / 2, hw_flow::kRxFlowByRts);

  // Before the engine, which calls it until it is gone.
  Report report(::isatty(STDERR_FILENO) == 1, a.quiet);
  const std::optional<ProtocolType> protocol = ProtocolNamed(a.protocol);
  std::unique_ptr<TransferProtocol> engine = protocol ? MakeEngine(*protocol, *port, SettingsOf(a)) : nullptr;
  if (!engine) {
    std::fprintf(stderr, "talvern-xfer: unknown protocol %s\n", a.protocol.c_str());
    return kExitUsage;
  }

  watched = engine.get();
  live_report = &report;
  struct Unwatch {
    ~Unwatch() {
      watched = nullptr;
      live_report = nullptr;
    }
  } unwatch;
  engine->InstallProgressProc([&](TransferProtocol& p, bool, bool) { report.Progress(p); });
  engine->InstallLogProc([&](TransferProtocol& p, LogCode c) { report.FileDone(p, c); });

  const bool batch = engine->BatchCapable;
  if (a.send) {
    if (a.files.empty() || (!batch && a.files.size() > 1)) {
      std::fprintf(stderr, "talvern-xfer: %s\n", batch ? "name the files to send" : "this protocol sends one file");
      return kExitUsage;
    }
    // The files as named, one after the other (the shell has expanded
    // masks). The engine keeps the list: it outlives this block.
    engine->NextNameFunc = [files = a.files, next = std::size_t{0}](TransferProtocol&, std::string& name) mutable {
      LastStatus = 0;
      if (next >= files.size()) {
        LastStatus = ecode::kNoMatchingFiles;
        return false;
      }
      name = files[next++];
      return true;
    };
    engine->SetSendMask(a.files[0]);
    engine->SendFiles();
  } else {
    if (!batch) {
      if (a.files.size() != 1) {
        std::fprintf(stderr, "talvern-xfer: this protocol receives into one FILE\n");
        return kExitUsage;
      }
      engine->SetReceiveName(a.files[0]);
    } else if (!a.files.empty()) {
      std::fprintf(stderr, "talvern-xfer: batch protocols take the names from the sender; use --dir\n");
      return kExitUsage;
    }
    engine->ReceiveFiles();
  }
  ErrorCode result = LastStatus;
  // A Kermit peer says in its own words why it ended the transfer.
  std::string peer_message;
  if (auto* k = dynamic_cast<KermitEngine*>(engine.get()); k && !k->RemoteMessage.empty()) {
    peer_message = ": " + k->RemoteMessage;
  }
  // A far end that went away without a word: whatever the engine made of
  // it (a cancel, a time-out), that is what the user needs to hear. A
  // failure of our own (a refused file) stays what it was.
  const ErrorCode base = BaseCode(result);
  const bool gone_reason = base == ecode::kLineDropped || base == ecode::kCancelRequested ||
                           base == ecode::kUserAbort || base == ecode::kTimeout;
  bool line_gone = gone_reason && peer_message.empty() && !interrupted.load() && engine->LineDropped();

  // The last reply must reach the peer before the line closes.
  // ASCII has no replies to pace it: much of a text may still be queued for
  // a slower line. Waited for as long as it keeps draining.
  port->WaitOutputSent(182);
  const bool delivered = DrainLine();
  // Nor any other sign that it arrived: a far end that left with text
  // unread did not get the upload.
  if (!delivered && result == 0 && a.send && *protocol == Protocol::Ascii) {
    result = ecode::kLineDropped;
    line_gone = true;
  }
  port.reset();
  // Closes the host line now, while the clocks it wakes still exist: an exec
  // line's child may end during the exit otherwise.
  platform::SetComLine(kComPort, a.line);

  const bool ok = result == 0 && report.bad() == 0 && report.good() > 0;
  const ErrorCode shown = result != 0        ? result
                          : report.bad() == 0 ? (a.send ? ecode::kNoMatchingFiles : ecode::kNoReceiveName)
                          : a.send            ? zmodem::status::kSkipFile
                                              : ecode::kFileRejected;
  std::string why = line_gone && base != ecode::kLineDropped ? "the far end closed the line"
                                                              : ErrorMessage(shown).str() + peer_message;
  if (!a.overwrite && (BaseCode(result) == ecode::kFileExists || report.refused() > 0)) {
    why += " (--overwrite replaces files that exist)";
  }
  const char* what = a.send ? "Upload" : "Download";
  if (ok) {
    std::fprintf(stderr, "talvern-xfer: %s complete\n", what);
  } else {
    std::fprintf(stderr, "talvern-xfer: %s failed: %s\n", what, why.c_str());
  }
  return ok ? 0 : line_gone ? kExitLine : kExitFailed;
}

}  // namespace
}  // namespace talvern

int main(int argc, char** argv) {
  talvern::Args args;
  if (!talvern::Parse(argc, argv, args)) {
    talvern::Usage(stderr);
    return talvern::kExitUsage;
  }
  ::signal(SIGPIPE, SIG_IGN);
  talvern::platform::InstallVirtualModemLine();
  return talvern::Run(args);
}
