#include "platform/vmodem/virtual_modem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/vmodem/at_command_parser.h"
#include "platform/vmodem/telnet_filter.h"

namespace talvern::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kTxLimit = 4096;       // bytes from the computer not yet taken
constexpr std::size_t kRxLimit = 8192;       // bytes for the computer not yet read
constexpr std::size_t kNetOutLimit = 65536;  // bytes for the network not yet sent
constexpr std::size_t kReadChunk = 4096;
constexpr milliseconds kRingInterval{2000};
constexpr milliseconds kRingPulse{1000};
constexpr milliseconds kGuardUnit{20};  // S12 counts fiftieths of a second

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = (s[i] >= 'a' && s[i] <= 'z') ? static_cast<char>(s[i] - 32) : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// HOST, HOST:PORT, [V6]:PORT, a bare IPv6 address; telnet: in front asks
// for the telnet protocol. The port defaults to 23.
struct DialTarget {
  std::string host;
  uint16_t port = 23;
  bool telnet = false;
};

bool ParseDialTarget(std::string_view number, DialTarget& target) {
  if (StartsWithNoCase(number, "TELNET:")) {
    target.telnet = true;
    number.remove_prefix(7);
  }
  std::string_view host = number;
  std::string_view port;
  if (!number.empty() && number.front() == '[') {
    const std::size_t close = number.find(']');
    if (close == std::string_view::npos) return false;
    host = number.substr(1, close - 1);
    const std::string_view rest = number.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const std::size_t colon = number.find(':');
             colon != std::string_view::npos && number.find(':', colon + 1) == std::string_view::npos) {
    host = number.substr(0, colon);
    port = number.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  if (!port.empty() && !ParsePort(port, target.port)) return false;
  target.host = std::string(host);
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::duration_cast<milliseconds>(when - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// A name lookup on its helper thread. It shares this record with the modem
// and keeps its own handle on the wake-up, so it may finish after the modem
// has given up on it, or is gone.
struct NameLookup {
  std::mutex mutex;
  bool done = false;
  addrinfo* result = nullptr;
  int wake_fd = -1;
  ~NameLookup() {
    if (result) ::freeaddrinfo(result);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

class VirtualModem final : public VirtualModemLine {
 public:
  VirtualModem() = default;
  ~VirtualModem() override;
  bool Start(const VirtualModemOptions& options, std::string& error);

  std::string Describe() const override;
  void SetListener(LineListener* listener) override {
    std::lock_guard lock(listener_mutex_);
    listener_ = listener;
  }
  std::size_t Write(const uint8_t* data, std::size_t n) override;
  std::size_t TxQueued() const override {
    std::lock_guard lock(mutex_);
    return tx_.size();
  }
  std::size_t Read(uint8_t* data, std::size_t max, uint8_t& errors) override;
  std::size_t RxAvailable() const override {
    std::lock_guard lock(mutex_);
    return rx_.size();
  }
  uint8_t Signals() const override { return signals_.load(); }
  void SetControlLines(bool dtr, bool rts) override;
  void Configure(const LineSettings& settings) override { baud_.store(settings.baud); }
  // A break reaches nobody: the modem does not pass it on.
  void SetBreak(bool) override {}
  uint16_t ListenPort() const override { return listen_port_; }

 private:
  enum class Mode : uint8_t {
    kIdle,           // on hook, command mode (may be ringing)
    kDialing,        // waiting for the connection
    kOnline,         // data mode
    kOnlineCommand,  // connected, in command mode after an escape
  };

  void Wake();
  void Run();
  void HandleDtrDrops(std::string& out);
  void TakeComputerBytes(std::string& out);
  void CommandByte(uint8_t c, std::string& out);
  void ExecuteLine(std::string& out);
  void StartDial(const std::string& number, std::string& out);
  void LookupFinished(std::string& out);
  void FreeAddresses();
  void TryNextAddress(std::string& out);
  void ConnectFinished(std::string& out);
  void Connected(std::string& out);
  void EndDial(ModemResult result, std::string& out);
  void GoOnline(int fd, std::string& out);
  void HangUp();
  void LoseCarrier(std::string& out);
  void ReadNetwork(std::string& out);
  void WriteNetwork(std::string& out);
  void CheckEscape(std::string& out, Clock::time_point now);
  void AcceptCall();
  void Ring(std::string& out, Clock::time_point now);
  void DropIncoming();
  void Result(ModemResult result, std::string& out);
  void UpdateSignals();
  void SetDataMode(bool on);
  void MirrorEscapeSettings();
  std::size_t RxRoom(std::size_t pending);
  void PushRx(const std::string& bytes);
  bool connected() const { return mode_ == Mode::kOnline || mode_ == Mode::kOnlineCommand; }

  // Shared with the callers' threads, under mutex_.
  mutable std::mutex mutex_;
  std::deque<uint8_t> tx_;
  std::deque<uint8_t> rx_;
  bool tx_was_full_ = false;
  bool rx_blocked_ = false;
  bool dtr_ = true;
  unsigned dtr_drops_ = 0;
  bool stop_ = false;
  // Escape detection runs as the bytes arrive, so the guard times are
  // measured where the computer sends them.
  bool data_mode_ = false;
  uint8_t escape_char_ = '+';
  Clock::duration guard_ = milliseconds(1000);
  Clock::time_point last_tx_{};
  int escape_count_ = 0;
  bool escape_armed_ = false;
  Clock::time_point escape_deadline_{};

  std::mutex listener_mutex_;
  LineListener* listener_ = nullptr;
  std::atomic<uint8_t> signals_{line_signal::kCts | line_signal::kDsr};
  std::atomic<int32_t> baud_{2400};
  std::atomic<bool> wake_pending_{false};
  int wake_fd_ = -1;
  int listen_fd_ = -1;
  uint16_t listen_port_ = 0;
  std::string listen_address_;
  std::thread thread_;

  // The modem's own thread only.
  ModemSettings settings_ = ModemSettings::Defaults();
  AtLineReader reader_;
  Mode mode_ = Mode::kIdle;
  int sock_ = -1;
  std::shared_ptr<NameLookup> lookup_;  // a name being resolved
  addrinfo* addrs_ = nullptr;
  addrinfo* next_addr_ = nullptr;
  bool refused_ = false;
  bool telnet_requested_ = false;
  bool telnet_active_ = false;
  TelnetFilter telnet_;
  Clock::time_point dial_deadline_{};
  bool discard_burst_ = false;
  std::string net_out_;
  int incoming_fd_ = -1;
  bool ring_on_ = false;
  Clock::time_point next_ring_{};
  Clock::time_point ring_off_at_{};
};

VirtualModem::~VirtualModem() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_pending_.store(false);
    Wake();
    thread_.join();
  }
  CloseFd(wake_fd_);
  CloseFd(listen_fd_);
}

bool VirtualModem::Start(const VirtualModemOptions& options, std::string& error) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    error = std::string("virtual modem: eventfd: ") + std::strerror(errno);
    return false;
  }
  if (options.listen) {
    sockaddr_storage addr{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, options.listen_address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(options.listen_port);
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, options.listen_address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(options.listen_port);
      length = sizeof *v6;
    } else {
      error = "virtual modem: not an address to listen on: " + options.listen_address;
      return false;
    }
    listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(listen_fd_, 4) != 0) {
      error = "virtual modem: cannot listen on " + options.listen_address + ":" +
              std::to_string(options.listen_port) + ": " + std::strerror(errno);
      return false;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    listen_port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                    : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    listen_address_ = options.listen_address;
  }
  try {
    thread_ = std::thread(&VirtualModem::Run, this);
  } catch (const std::system_error& e) {
    error = std::string("virtual modem: cannot start its thread: ") + e.what();
    return false;
  }
  return true;
}

std::string VirtualModem::Describe() const {
  if (listen_fd_ < 0) return "virtual modem";
  return "virtual modem, answering on " + listen_address_ + ":" + std::to_string(listen_port_);
}

void VirtualModem::Wake() {
  if (wake_pending_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

std::size_t VirtualModem::Write(const uint8_t* data, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    n = std::min(n, kTxLimit - tx_.size());
    if (n == 0) {
      tx_was_full_ = true;
      return 0;
    }
    if (data_mode_) {
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < n; ++i) {
        const Clock::duration since = now - last_tx_;
        if (data[i] == escape_char_ && escape_char_ <= 127) {
          if (escape_count_ > 0 && escape_count_ < 3 && since <= guard_) {
            ++escape_count_;
          } else {
            escape_count_ = since >= guard_ ? 1 : 0;
          }
        } else {
          escape_count_ = 0;
        }
        last_tx_ = now;
      }
      escape_armed_ = escape_count_ == 3;
      escape_deadline_ = now + guard_;
    }
    tx_.insert(tx_.end(), data, data + n);
  }
  Wake();
  return n;
}

std::size_t VirtualModem::Read(uint8_t* data, std::size_t max, uint8_t& errors) {
  errors = 0;
  bool wake = false;
  std::size_t n;
  {
    std::lock_guard lock(mutex_);
    n = std::min(max, rx_.size());
    std::copy_n(rx_.begin(), n, data);
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    if (rx_blocked_ && rx_.size() <= kRxLimit / 2) {
      rx_blocked_ = false;
      wake = true;
    }
  }
  if (wake) Wake();
  return n;
}

void VirtualModem::SetControlLines(bool dtr, bool) {
  bool dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = dtr_ && !dtr;
    if (dropped) ++dtr_drops_;
    dtr_ = dtr;
  }
  if (dropped) Wake();
}

std::size_t VirtualModem::RxRoom(std::size_t pending) {
  std::lock_guard lock(mutex_);
  const std::size_t used = rx_.size() + pending;
  if (used >= kRxLimit) {
    rx_blocked_ = true;
    return 0;
  }
  return kRxLimit - used;
}

void VirtualModem::PushRx(const std::string& bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(mutex_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  }
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_->LineRxReady();
}

void VirtualModem::UpdateSignals() {
  uint8_t now = line_signal::kCts | line_signal::kDsr;
  if (settings_.dcd_mode == 0 || connected()) now |= line_signal::kDcd;
  if (ring_on_) now |= line_signal::kRi;
  const uint8_t before = signals_.exchange(now);
  if (before == now) return;
  const uint8_t changed = before ^ now;
  uint8_t deltas = 0;
  if (changed & line_signal::kCts) deltas |= 0x01;
  if (changed & line_signal::kDsr) deltas |= 0x02;
  if ((before & line_signal::kRi) && !(now & line_signal::kRi)) deltas |= 0x04;
  if (changed & line_signal::kDcd) deltas |= 0x08;
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_->LineSignalsChanged(deltas);
}

void VirtualModem::SetDataMode(bool on) {
  std::lock_guard lock(mutex_);
  data_mode_ = on;
  escape_count_ = 0;
  escape_armed_ = false;
  last_tx_ = Clock::now();
}

void VirtualModem::MirrorEscapeSettings() {
  std::lock_guard lock(mutex_);
  escape_char_ = settings_.s[sreg::kEscapeChar];
  guard_ = kGuardUnit * settings_.s[sreg::kGuardTime];
}

void VirtualModem::Result(ModemResult result, std::string& out) {
  out += FormatResult(result, baud_.load(), settings_);
}

void VirtualModem::Run() {
  std::string out;
  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {wake_fd_, POLLIN, 0};
    const int polled_sock = sock_;
    const Mode polled_mode = mode_;
    int sock_at = -1, listen_at = -1, incoming_at = -1;
    if (sock_ >= 0) {
      short events = 0;
      if (mode_ == Mode::kDialing) {
        events = POLLOUT;
      } else {
        if (!net_out_.empty()) events |= POLLOUT;
        if (mode_ == Mode::kOnline && RxRoom(0) > 0) events |= POLLIN;
        if (mode_ == Mode::kOnlineCommand) events |= POLLRDHUP;
      }
      // With nothing to wait for, leave the socket out: a hang-up on it
      // would otherwise wake poll() over and over.
      if (events != 0) {
        sock_at = static_cast<int>(count);
        fds[count++] = {sock_, events, 0};
      }
    }
    if (listen_fd_ >= 0) {
      listen_at = static_cast<int>(count);
      fds[count++] = {listen_fd_, POLLIN, 0};
    }
    if (incoming_fd_ >= 0) {
      incoming_at = static_cast<int>(count);
      fds[count++] = {incoming_fd_, POLLRDHUP, 0};
    }

    Clock::time_point now = Clock::now();
    int timeout = -1;
    auto until = [&](Clock::time_point when) {
      const int ms = MillisecondsUntil(when, now);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (mode_ == Mode::kDialing) until(dial_deadline_);
    if (incoming_fd_ >= 0) until(next_ring_);
    if (ring_on_) until(ring_off_at_);
    {
      std::lock_guard lock(mutex_);
      if (escape_armed_) until(escape_deadline_);
    }

    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &value, sizeof value);
    }
    wake_pending_.store(false);
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    now = Clock::now();

    if (lookup_) LookupFinished(out);
    HandleDtrDrops(out);
    TakeComputerBytes(out);
    CheckEscape(out, now);

    if (ready > 0 && sock_at >= 0 && sock_ == polled_sock && mode_ == polled_mode) {
      const short revents = fds[sock_at].revents;
      if (mode_ == Mode::kDialing) {
        if (revents != 0) ConnectFinished(out);
      } else if (mode_ == Mode::kOnline) {
        if (revents & (POLLIN | POLLHUP | POLLERR)) ReadNetwork(out);
        if (mode_ == Mode::kOnline && (revents & POLLOUT)) WriteNetwork(out);
      } else if (mode_ == Mode::kOnlineCommand) {
        if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          LoseCarrier(out);
        } else if (revents & POLLOUT) {
          WriteNetwork(out);
        }
      }
    }
    if (ready > 0 && incoming_at >= 0 && incoming_fd_ >= 0 && fds[incoming_at].revents != 0) DropIncoming();
    if (ready > 0 && listen_at >= 0 && (fds[listen_at].revents & POLLIN)) AcceptCall();

    now = Clock::now();
    if (mode_ == Mode::kDialing && now >= dial_deadline_) EndDial(ModemResult::kNoAnswer, out);
    if (ring_on_ && now >= ring_off_at_) {
      ring_on_ = false;
      UpdateSignals();
    }
    if (incoming_fd_ >= 0 && now >= next_ring_) Ring(out, now);

    PushRx(out);
    out.clear();
  }
  HangUp();
  DropIncoming();
  FreeAddresses();
}

void VirtualModem::HandleDtrDrops(std::string& out) {
  unsigned drops;
  {
    std::lock_guard lock(mutex_);
    drops = dtr_drops_;
    dtr_drops_ = 0;
  }
  if (drops == 0) return;
  switch (settings_.dtr_mode) {
    case 1:
      if (mode_ == Mode::kOnline) {
        SetDataMode(false);
        mode_ = Mode::kOnlineCommand;
        reader_.Reset();
        Result(ModemResult::kOk, out);
      }
      break;
    case 2:
      if (mode_ == Mode::kDialing) {
        EndDial(ModemResult::kNoCarrier, out);
      } else if (connected()) {
        LoseCarrier(out);
      }
      break;
    case 3:
      if (mode_ == Mode::kDialing) EndDial(ModemResult::kNoCarrier, out);
      if (connected()) HangUp();
      settings_ = ModemSettings::Defaults();
      MirrorEscapeSettings();
      UpdateSignals();
      break;
    default:
      break;
  }
}

void VirtualModem::TakeComputerBytes(std::string& out) {
  if (mode_ == Mode::kOnline && net_out_.size() >= kNetOutLimit) return;
  std::deque<uint8_t> taken;
  bool tell_space = false;
  {
    std::lock_guard lock(mutex_);
    taken.swap(tx_);
    tell_space = tx_was_full_ && !taken.empty();
    if (tell_space) tx_was_full_ = false;
  }
  discard_burst_ = false;
  std::string data;
  for (const uint8_t c : taken) {
    if (discard_burst_) break;  // typed ahead behind a dial command
    switch (mode_) {
      case Mode::kIdle:
      case Mode::kOnlineCommand:
        CommandByte(c, out);
        break;
      case Mode::kDialing:
        // Any character from the computer abandons the call.
        EndDial(ModemResult::kNoCarrier, out);
        break;
      case Mode::kOnline:
        if (telnet_active_) {
          telnet_.Send(&c, 1, net_out_);
        } else {
          net_out_.push_back(static_cast<char>(c));
        }
        break;
    }
  }
  if (mode_ == Mode::kOnline && !net_out_.empty()) WriteNetwork(out);
  if (tell_space) {
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_->LineTxSpace();
  }
}

void VirtualModem::CommandByte(uint8_t c, std::string& out) {
  if (settings_.echo) out.push_back(static_cast<char>(c));
  if (reader_.Feed(c, settings_)) ExecuteLine(out);
}

void VirtualModem::ExecuteLine(std::string& out) {
  if (reader_.overflowed()) {
    Result(ModemResult::kError, out);
    return;
  }
  const std::string body(reader_.body());
  const AtOutcome outcome = ExecuteAtCommand(body, settings_);
  MirrorEscapeSettings();
  UpdateSignals();  // &C may have changed
  if (outcome.hang_up) {
    if (connected()) HangUp();
    DropIncoming();
  }
  for (const std::string& line : outcome.info) out += FormatInfo(line, settings_);
  if (outcome.error) {
    Result(ModemResult::kError, out);
    return;
  }
  switch (outcome.action) {
    case AtAction::kNone:
      Result(ModemResult::kOk, out);
      break;
    case AtAction::kReset:
      if (connected()) HangUp();
      DropIncoming();
      UpdateSignals();
      Result(ModemResult::kOk, out);
      break;
    case AtAction::kOnline:
      if (mode_ == Mode::kOnlineCommand) {
        mode_ = Mode::kOnline;
        Result(ModemResult::kConnect, out);
        SetDataMode(true);
        discard_burst_ = false;
      } else {
        Result(ModemResult::kNoCarrier, out);
      }
      break;
    case AtAction::kAnswer:
      if (connected()) {
        Result(ModemResult::kError, out);
      } else if (incoming_fd_ >= 0) {
        const int fd = incoming_fd_;
        incoming_fd_ = -1;
        ring_on_ = false;
        telnet_active_ = false;
        GoOnline(fd, out);
      } else {
        Result(ModemResult::kNoCarrier, out);
      }
      break;
    case AtAction::kDial:
      if (connected()) {
        Result(ModemResult::kError, out);
      } else {
        StartDial(outcome.dial_number, out);
      }
      break;
  }
}

void VirtualModem::StartDial(const std::string& number, std::string& out) {
  DialTarget target;
  if (!ParseDialTarget(number, target)) {
    Result(ModemResult::kError, out);
    return;
  }
  DropIncoming();
  FreeAddresses();
  telnet_requested_ = target.telnet;
  refused_ = false;
  dial_deadline_ = Clock::now() + std::chrono::seconds(settings_.s[sreg::kCarrierWait]);
  mode_ = Mode::kDialing;
  discard_burst_ = true;
  const std::string port = std::to_string(target.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &addrs_) == 0) {
    next_addr_ = addrs_;
    TryNextAddress(out);
    return;
  }
  addrs_ = nullptr;
  // A name may take the resolver seconds: look it up on a helper thread, so
  // the modem still hears DTR and the key that abandons the call.
  auto lookup = std::make_shared<NameLookup>();
  lookup->wake_fd = ::dup(wake_fd_);
  try {
    std::thread([lookup, host = target.host, port] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      std::lock_guard lock(lookup->mutex);
      lookup->result = rc == 0 ? found : nullptr;
      lookup->done = true;
      const uint64_t one = 1;
      if (lookup->wake_fd >= 0) [[maybe_unused]] const ssize_t n = ::write(lookup->wake_fd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    EndDial(ModemResult::kNoCarrier, out);
    return;
  }
  lookup_ = std::move(lookup);
}

void VirtualModem::LookupFinished(std::string& out) {
  addrinfo* found = nullptr;
  {
    std::lock_guard lock(lookup_->mutex);
    if (!lookup_->done) return;
    found = std::exchange(lookup_->result, nullptr);
  }
  lookup_.reset();
  if (found == nullptr) {
    EndDial(ModemResult::kNoCarrier, out);  // the name does not resolve
    return;
  }
  addrs_ = found;
  next_addr_ = addrs_;
  TryNextAddress(out);
}

void VirtualModem::FreeAddresses() {
  if (addrs_) ::freeaddrinfo(addrs_);
  addrs_ = nullptr;
  next_addr_ = nullptr;
  lookup_.reset();  // a lookup still running frees its own result
}

void VirtualModem::TryNextAddress(std::string& out) {
  while (next_addr_ != nullptr) {
    const addrinfo* ai = next_addr_;
    next_addr_ = ai->ai_next;
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      sock_ = fd;
      Connected(out);
      return;
    }
    if (errno == EINPROGRESS) {
      sock_ = fd;
      return;
    }
    if (errno == ECONNREFUSED) refused_ = true;
    CloseFd(fd);
  }
  EndDial(refused_ ? ModemResult::kBusy : ModemResult::kNoCarrier, out);
}

void VirtualModem::ConnectFinished(std::string& out) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(sock_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    // A connection reset straight away leaves no peer behind.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) {
      Connected(out);
      return;
    }
  }
  if (error == EINPROGRESS || error == EALREADY) return;
  if (error == ECONNREFUSED) refused_ = true;
  CloseFd(sock_);
  TryNextAddress(out);
}

void VirtualModem::Connected(std::string& out) {
  FreeAddresses();
  const int fd = sock_;
  sock_ = -1;
  telnet_active_ = telnet_requested_;
  if (telnet_active_) {
    telnet_ = TelnetFilter();
    net_out_ = telnet_.Start();
  }
  GoOnline(fd, out);
}

void VirtualModem::GoOnline(int fd, std::string& out) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sock_ = fd;
  mode_ = Mode::kOnline;
  settings_.s[sreg::kRingCount] = 0;
  UpdateSignals();  // carrier before the CONNECT text, as a modem raises it
  Result(ModemResult::kConnect, out);
  SetDataMode(true);
  if (!net_out_.empty()) WriteNetwork(out);
}

void VirtualModem::EndDial(ModemResult result, std::string& out) {
  FreeAddresses();
  CloseFd(sock_);
  mode_ = Mode::kIdle;
  reader_.Reset();
  Result(result, out);
}

void VirtualModem::HangUp() {
  CloseFd(sock_);
  net_out_.clear();
  telnet_active_ = false;
  mode_ = Mode::kIdle;
  SetDataMode(false);
  UpdateSignals();
}

void VirtualModem::LoseCarrier(std::string& out) {
  HangUp();
  reader_.Reset();
  Result(ModemResult::kNoCarrier, out);
}

void VirtualModem::ReadNetwork(std::string& out) {
  const std::size_t room = RxRoom(out.size());
  if (room == 0) return;
  uint8_t buffer[kReadChunk];
  const ssize_t n = ::recv(sock_, buffer, std::min(room, sizeof buffer), 0);
  if (n > 0) {
    if (telnet_active_) {
      std::string reply;
      telnet_.Receive(buffer, static_cast<std::size_t>(n), out, reply);
      if (!reply.empty()) {
        net_out_ += reply;
        WriteNetwork(out);
      }
    } else {
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  LoseCarrier(out);
}

void VirtualModem::WriteNetwork(std::string& out) {
  while (!net_out_.empty()) {
    const ssize_t n = ::send(sock_, net_out_.data(), net_out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      net_out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    LoseCarrier(out);
    return;
  }
}

void VirtualModem::CheckEscape(std::string& out, Clock::time_point now) {
  if (mode_ != Mode::kOnline) return;
  std::deque<uint8_t> rest;
  {
    std::lock_guard lock(mutex_);
    if (!escape_armed_ || now < escape_deadline_) return;
    escape_armed_ = false;
    escape_count_ = 0;
    data_mode_ = false;
    // Nothing has come after the escape characters, so what is left is
    // their tail: it is still data.
    rest.swap(tx_);
  }
  for (const uint8_t c : rest) {
    if (telnet_active_) {
      telnet_.Send(&c, 1, net_out_);
    } else {
      net_out_.push_back(static_cast<char>(c));
    }
  }
  if (!net_out_.empty()) WriteNetwork(out);
  if (mode_ != Mode::kOnline) return;  // the connection broke meanwhile
  mode_ = Mode::kOnlineCommand;
  reader_.Reset();
  Result(ModemResult::kOk, out);
}

void VirtualModem::AcceptCall() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (mode_ != Mode::kIdle || incoming_fd_ >= 0) {
    ::close(fd);  // busy: one call at a time
    return;
  }
  incoming_fd_ = fd;
  settings_.s[sreg::kRingCount] = 0;
  next_ring_ = Clock::now();
}

void VirtualModem::Ring(std::string& out, Clock::time_point now) {
  ring_on_ = true;
  ring_off_at_ = now + kRingPulse;
  next_ring_ = now + kRingInterval;
  UpdateSignals();
  uint8_t& rings = settings_.s[sreg::kRingCount];
  if (rings < 255) ++rings;
  Result(ModemResult::kRing, out);
  const uint8_t answer_after = settings_.s[sreg::kAutoAnswerRings];
  if (answer_after > 0 && rings >= answer_after) {
    const int fd = incoming_fd_;
    incoming_fd_ = -1;
    ring_on_ = false;
    telnet_active_ = false;
    GoOnline(fd, out);
  }
}

void VirtualModem::DropIncoming() {
  CloseFd(incoming_fd_);
  settings_.s[sreg::kRingCount] = 0;
  if (ring_on_) {
    ring_on_ = false;
    UpdateSignals();
  }
}

}  // namespace

bool ParseVirtualModemOptions(std::string_view text, VirtualModemOptions& options, std::string& error) {
  options = VirtualModemOptions();
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    if (item.substr(0, 7) != "listen=") {
      error = "virtual modem: unknown option '" + std::string(item) + "' (known: listen=[ADDR:]PORT)";
      return false;
    }
    std::string_view value = item.substr(7);
    const std::size_t colon = value.rfind(':');
    std::string_view port = value;
    if (colon != std::string_view::npos) {
      std::string_view address = value.substr(0, colon);
      if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
      }
      options.listen_address = std::string(address);
      port = value.substr(colon + 1);
    }
    if (port == "0") {
      options.listen_port = 0;
    } else if (!ParsePort(port, options.listen_port)) {
      error = "virtual modem: not a port to listen on: '" + std::string(port) + "'";
      return false;
    }
    options.listen = true;
  }
  return true;
}

std::unique_ptr<VirtualModemLine> OpenVirtualModem(const VirtualModemOptions& options, std::string& error) {
  auto modem = std::make_unique<VirtualModem>();
  if (!modem->Start(options, error)) return nullptr;
  return modem;
}

std::unique_ptr<HostLine> MakeVirtualModemLine(std::string_view options, std::string& error) {
  VirtualModemOptions parsed;
  if (!ParseVirtualModemOptions(options, parsed, error)) return nullptr;
  return OpenVirtualModem(parsed, error);
}

void InstallVirtualModemLine() { SetModemLineFactory(&MakeVirtualModemLine); }

}  // namespace talvern::platform
