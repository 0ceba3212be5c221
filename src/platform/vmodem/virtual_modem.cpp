/*
 * Emulates a modem whose calls are TCP connections. Bytes from the computer enter through Write
 * and the pump; in command mode they reach PumpOutput and the line reader, and ExecuteLine changes
 * settings or starts, answers and ends calls. A call, dialled or answered, goes through GoOnline,
 * after which the pump moves raw data itself, while telnet data passes PumpFilterInput, PumpOutput
 * and net_out_. PumpIdle handles whatever depends on time or was requested from another thread.
 * mode_ decides how each event is taken, and it must be set before WatchSocket or UpdateSignals,
 * which derive their work from it.
 */
#include "platform/vmodem/virtual_modem.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/lines/fd_line_pump.h"
#include "platform/lines/host_port.h"
#include "platform/lines/pumped_line.h"
#include "platform/support/terminal_identity.h"
#include "platform/vmodem/at_command_parser.h"
#include "platform/vmodem/escape_detector.h"
#include "platform/vmodem/modem_answerer.h"
#include "platform/vmodem/modem_dialer.h"
#include "platform/vmodem/telnet_filter.h"

namespace talvern::platform {
namespace {

constexpr std::size_t kTxLimit = 4096;       // bytes from the computer not yet taken
constexpr std::size_t kRxLimit = 8192;       // bytes for the computer not yet read
constexpr std::size_t kNetOutLimit = 65536;  // telnet bytes for the network not yet sent
constexpr int64_t kGuardUnitNs = 20'000'000;  // S12 counts fiftieths of a second
constexpr int64_t kSecondNs = 1'000'000'000;

PumpOptions ModemPumpOptions() {
  PumpOptions options;
  options.rx_capacity = kRxLimit;
  options.tx_capacity = kTxLimit;
  options.events_take_output = true;
  options.filter_input = true;
  return options;
}

// Command mode, dialling, answering and the data path, on the pump's thread;
// the computer's calls (Write, SetControlLines) share only the escape
// detector and DTR, under mutex_.
class VirtualModem final : public VirtualModemLine, private PumpEvents {
 public:
  // The dialer's wake runs on its helper thread, so it does no more than poke the pump; PumpIdle
  // then looks at the lookup on the pump's own thread.
  explicit VirtualModem(std::shared_ptr<ModemClock> clock)
      : pump_(*this, ModemPumpOptions()), clock_(std::move(clock)), dialer_([this] { pump_.Poke(); }) {}
  ~VirtualModem() override;
  bool Start(const VirtualModemOptions& options, std::string& error);

  std::string Describe() const override;
  void SetListener(LineListener* listener) override { pump_.SetListener(listener); }
  std::size_t Write(const uint8_t* data, std::size_t n) override;
  std::size_t TxQueued() const override { return pump_.TxQueued(); }
  std::size_t Read(uint8_t* data, std::size_t max, uint8_t& errors) override {
    return pump_.Read(data, max, errors);
  }
  std::size_t RxAvailable() const override { return pump_.RxAvailable(); }
  uint8_t Signals() const override { return signals_.load(); }
  void SetControlLines(bool dtr, bool rts) override;
  void Configure(const LineSettings& settings) override { baud_.store(settings.baud); }
  // A break reaches nobody: the modem does not pass it on.
  void SetBreak(bool) override {}
  // Dropping DTR hangs the modem up.
  uint8_t Controls() const override { return line_control::kDtr; }
  uint16_t ListenPort() const override { return answerer_.port(); }
  bool Connected() const override { return online_.load(); }

 private:
  enum class Mode : uint8_t {
    kIdle,           // on hook, command mode (may be ringing)
    kDialing,        // waiting for the connection
    kOnline,         // data mode
    kOnlineCommand,  // connected, in command mode after an escape
  };

  // PumpEvents, on the pump's thread.
  std::size_t PumpOutput(const uint8_t* data, std::size_t n) override;
  std::size_t PumpFilterInput(const uint8_t* in, std::size_t n, uint8_t* out) override;
  std::size_t FilterTelnet(const uint8_t* in, std::size_t n, uint8_t* out);
  void StartTelnet();
  void PumpWatchReady(int fd, short revents) override;
  void PumpHangup() override { LoseCarrier(); }
  int64_t PumpIdle() override;

  // Command mode.
  void CommandByte(uint8_t c);
  void ExecuteLine();
  void HandleDtrDrops();
  void MirrorEscapeSettings();
  // Dialling and answering.
  void StartDial(const std::string& number);
  void DialProgress(ModemDialer::Outcome outcome);
  void EndDial(ModemResult result);
  void AcceptCall();
  void Ring(int64_t now);
  void DropCaller();
  // The connection.
  void GoOnline(int fd);
  void EnterDataMode();
  void LeaveDataMode();
  bool CheckEscape(int64_t now);
  void SendNetwork();
  void HangUp();
  void LoseCarrier();
  void WatchSocket();

  void Result(ModemResult result);
  void Say(std::string_view text);
  void UpdateSignals();
  bool connected() const { return mode_ == Mode::kOnline || mode_ == Mode::kOnlineCommand; }

  FdLinePump pump_;
  std::shared_ptr<ModemClock> clock_;

  // Shared with the computer's threads.
  std::mutex mutex_;
  // Tells Write whether to feed the escape detector, since mode_ may be read on the pump's thread
  // alone.
  bool data_mode_ = false;
  EscapeDetector escape_;
  bool dtr_ = true;
  // Counts falling edges, so a drop that is raised again before the pump's next turn is still
  // acted on.
  unsigned dtr_drops_ = 0;
  std::atomic<uint8_t> signals_{line_signal::kCts | line_signal::kDsr};
  std::atomic<int32_t> baud_{2400};
  std::atomic<bool> online_{false};

  // The pump's thread only.
  ModemSettings settings_ = ModemSettings::Defaults();
  AtLineReader reader_;
  Mode mode_ = Mode::kIdle;
  ModemDialer dialer_;
  ModemAnswerer answerer_;
  int64_t dial_deadline_ = 0;
  DialProtocol protocol_ = DialProtocol::kDetect;
  // Set by a dial command: the rest of the bytes in the same PumpOutput call are thrown away.
  bool discard_burst_ = false;
  int sock_ = -1;
  // The descriptor WatchSocket last asked the pump to watch, kept so that the watch can be removed
  // after mode_ or sock_ has changed.
  int watched_sock_ = -1;
  bool telnet_active_ = false;
  // An unschemed dial: the far end's first bytes say telnet or raw.
  bool detecting_ = false;
  std::string detected_;  // its first bytes, while they say nothing yet
  bool telnet_output_pending_ = false;  // the computer's bytes still go out raw
  TelnetFilter telnet_;
  std::string net_out_;  // telnet output waiting for the network
  // PumpOutput turned bytes away because net_out_ was full; SendNetwork pokes the pump once there
  // is room.
  bool output_held_ = false;
};

VirtualModem::~VirtualModem() {
  // The order matters: first the clock stops poking, then the pump's thread ends, and after that
  // the dialer and the socket can be torn down with nobody else using them.
  clock_->SetWaker(nullptr);
  pump_.Stop();
  dialer_.Cancel();
  if (sock_ >= 0) ::close(sock_);
}

bool VirtualModem::Start(const VirtualModemOptions& options, std::string& error) {
  if (options.listen) {
    // Done before the pump starts, while no other thread can touch the answerer.
    if (!answerer_.Listen(options.listen_address, options.listen_port, error)) return false;
    pump_.Watch(answerer_.listen_fd(), POLLIN);
  }
  MirrorEscapeSettings();
  if (!pump_.Start(error)) {
    error = "virtual modem: " + error;
    return false;
  }
  clock_->SetWaker([this] { pump_.Poke(); });
  return true;
}

std::string VirtualModem::Describe() const {
  if (answerer_.listen_fd() < 0) return "virtual modem";
  return "virtual modem, answering on " + answerer_.address() + ":" + std::to_string(answerer_.port());
}

std::size_t VirtualModem::Write(const uint8_t* data, std::size_t n) {
  // Held over both the queueing and the feeding, so CheckEscape cannot find an armed escape
  // without also seeing the bytes queued with it.
  std::lock_guard lock(mutex_);
  // `n` shrinks to what the pump took. The detector must see just those bytes, because the
  // computer will offer the rest again.
  n = pump_.Write(data, n);
  if (data_mode_ && n > 0) {
    escape_.Feed(data, n, clock_->NowNanoseconds());
    if (escape_.armed()) pump_.Poke();  // for the guard after them
  }
  return n;
}

void VirtualModem::SetControlLines(bool dtr, bool) {
  bool dropped;
  {
    std::lock_guard lock(mutex_);
    // Counts the change from up to down; repeated calls with DTR already down add nothing.
    dropped = dtr_ && !dtr;
    if (dropped) ++dtr_drops_;
    dtr_ = dtr;
  }
  if (dropped) pump_.Poke();
}

// --- Bytes from the computer ------------------------------------------------

std::size_t VirtualModem::PumpOutput(const uint8_t* data, std::size_t n) {
  if (mode_ == Mode::kOnline) {  // telnet: the bytes go out escaped
    // The test comes before the bytes are added, so net_out_ can grow somewhat past the limit.
    // Returning 0 takes none of the bytes.
    if (net_out_.size() >= kNetOutLimit) {
      output_held_ = true;
      return 0;
    }
    telnet_.Send(data, n, net_out_);
    SendNetwork();
    return n;
  }
  // Starts afresh with each call: characters sent along behind a dial command are dropped, since
  // they would otherwise abandon the call just started, but a later key press does abandon it.
  discard_burst_ = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (discard_burst_) break;  // typed ahead behind a dial command
    switch (mode_) {
      case Mode::kIdle:
      case Mode::kOnlineCommand:
        CommandByte(data[i]);
        break;
      case Mode::kDialing:
        // Any character from the computer abandons the call.
        EndDial(ModemResult::kNoCarrier);
        break;
      case Mode::kOnline:
        // Byte i is not taken. For "ATO", CR and "hi" in one burst, the CR goes online at i = 3
        // and this returns 4, so "hi" remains for the data path.
        return i;  // back online: the rest is data
    }
  }
  return n;
}

void VirtualModem::CommandByte(uint8_t c) {
  // The echo goes out before the command runs, so the typed CR precedes its result, and the line
  // that turns the echo off is itself still echoed.
  if (settings_.echo) Say(std::string_view(reinterpret_cast<const char*>(&c), 1));
  if (reader_.Feed(c, settings_)) ExecuteLine();
}

void VirtualModem::ExecuteLine() {
  if (reader_.overflowed()) {
    Result(ModemResult::kError);
    return;
  }
  const std::string body(reader_.body());
  const AtOutcome outcome = ExecuteAtCommand(body, settings_);
  // Runs before the error check, because commands ahead of a faulty one keep their effect and may
  // have changed S2 or S12.
  MirrorEscapeSettings();
  UpdateSignals();  // &C may have changed
  // Hanging up comes first, so one line can end a call and dial again: by the time the dial case
  // asks, connected() is false.
  if (outcome.hang_up) {
    if (connected()) HangUp();
    DropCaller();
  }
  for (const std::string& line : outcome.info) Say(FormatInfo(line, settings_));
  if (outcome.error) {
    Result(ModemResult::kError);
    return;
  }
  switch (outcome.action) {
    case AtAction::kNone:
      Result(ModemResult::kOk);
      break;
    case AtAction::kReset:
      if (connected()) HangUp();
      DropCaller();
      UpdateSignals();
      Result(ModemResult::kOk);
      break;
    case AtAction::kOnline:
      if (mode_ == Mode::kOnlineCommand) {
        mode_ = Mode::kOnline;
        // Queued before EnterDataMode attaches the socket, so CONNECT reaches the computer ahead
        // of any data that waited there.
        Result(ModemResult::kConnect);
        EnterDataMode();
        discard_burst_ = false;
      } else {
        Result(ModemResult::kNoCarrier);
      }
      break;
    case AtAction::kAnswer:
      if (connected()) {
        Result(ModemResult::kError);
      } else if (answerer_.caller() >= 0) {
        // An answered call is carried raw. detecting_ is false already: a connected dial sets it
        // and HangUp clears it.
        telnet_active_ = false;
        GoOnline(answerer_.Answer());
      } else {
        Result(ModemResult::kNoCarrier);
      }
      break;
    case AtAction::kDial:
      if (connected()) {
        Result(ModemResult::kError);
      } else {
        StartDial(outcome.dial_number);
      }
      break;
  }
}

void VirtualModem::HandleDtrDrops() {
  unsigned drops;
  {
    std::lock_guard lock(mutex_);
    // Takes all drops at once; two drops between turns have the effect of one.
    drops = std::exchange(dtr_drops_, 0);
  }
  if (drops == 0) return;
  switch (settings_.dtr_mode) {
    // The call stays up and ATO can resume it; in other modes the drop changes nothing.
    case 1:
      if (mode_ == Mode::kOnline) {
        LeaveDataMode();
        mode_ = Mode::kOnlineCommand;
        reader_.Reset();
        WatchSocket();
        Result(ModemResult::kOk);
      }
      break;
    case 2:
      if (mode_ == Mode::kDialing) {
        EndDial(ModemResult::kNoCarrier);
      } else if (connected()) {
        LoseCarrier();
      }
      break;
    case 3:
      // Ended before the defaults are restored, so NO CARRIER is still worded by the old settings.
      // A connected call is hung up without a result text.
      if (mode_ == Mode::kDialing) EndDial(ModemResult::kNoCarrier);
      if (connected()) HangUp();
      settings_ = ModemSettings::Defaults();
      MirrorEscapeSettings();
      UpdateSignals();
      break;
    default:
      break;
  }
}

void VirtualModem::MirrorEscapeSettings() {
  std::lock_guard lock(mutex_);
  // An S12 of 50 gives 50 times 20 ms, a guard of one second.
  escape_.Configure(settings_.s[sreg::kEscapeChar], kGuardUnitNs * settings_.s[sreg::kGuardTime]);
}

// --- Dialling and answering -------------------------------------------------

void VirtualModem::StartDial(const std::string& number) {
  DialTarget target;
  // Checked before DropCaller, so a mistyped number leaves a ringing caller in place.
  if (!ParseDialString(number, target)) {
    Result(ModemResult::kError);
    return;
  }
  DropCaller();
  protocol_ = target.protocol;
  // One deadline spans the name lookup and all the addresses tried: an S7 of 30 gives them 30
  // seconds together.
  dial_deadline_ = clock_->NowNanoseconds() + kSecondNs * settings_.s[sreg::kCarrierWait];
  // Must precede DialProgress: the dialer may finish at once, and the mode that GoOnline or
  // EndDial then sets has to stand.
  mode_ = Mode::kDialing;
  discard_burst_ = true;
  DialProgress(dialer_.Start(target));
}

void VirtualModem::DialProgress(ModemDialer::Outcome outcome) {
  switch (outcome) {
    case ModemDialer::Outcome::kWaiting:
      // Needed on each wait, because every further address has its own socket. During a lookup
      // there is no socket and nothing is watched.
      WatchSocket();
      break;
    case ModemDialer::Outcome::kConnected:
      telnet_active_ = protocol_ == DialProtocol::kTelnet;
      detecting_ = protocol_ == DialProtocol::kDetect;
      detected_.clear();
      // Fills net_out_ before GoOnline, which sends these opening requests once the data path is
      // set up.
      if (telnet_active_) StartTelnet();
      GoOnline(dialer_.TakeSocket());
      break;
    case ModemDialer::Outcome::kRefused:
      EndDial(ModemResult::kBusy);
      break;
    case ModemDialer::Outcome::kFailed:
      EndDial(ModemResult::kNoCarrier);
      break;
  }
}

void VirtualModem::EndDial(ModemResult result) {
  dialer_.Cancel();
  mode_ = Mode::kIdle;
  // The dialer has closed its socket by now, but watched_sock_ still holds the number, so the
  // watch is removed here.
  WatchSocket();
  reader_.Reset();
  Result(result);
}

void VirtualModem::AcceptCall() {
  // Any mode but idle counts as busy, a dial in progress included.
  if (!answerer_.Accept(mode_ != Mode::kIdle, clock_->NowNanoseconds())) return;
  settings_.s[sreg::kRingCount] = 0;
  // Watches for the caller hanging up; PumpWatchReady then drops the call.
  pump_.Watch(answerer_.caller(), POLLRDHUP);
}

void VirtualModem::Ring(int64_t now) {
  if (!answerer_.RingStarts(now)) return;
  // Raises RI before the RING text is delivered.
  UpdateSignals();
  uint8_t& rings = settings_.s[sreg::kRingCount];
  // Stops at 255 instead of wrapping round to 0, which would start the automatic answer's count
  // over.
  if (rings < 255) ++rings;
  Result(ModemResult::kRing);
  const uint8_t answer_after = settings_.s[sreg::kAutoAnswerRings];
  // With S0 at 2 the first ring leaves the count at 1, and the second reports RING and answers. A
  // value of 0 leaves answering to the computer.
  if (answer_after > 0 && rings >= answer_after) {
    telnet_active_ = false;
    GoOnline(answerer_.Answer());
  }
}

void VirtualModem::DropCaller() {
  const bool was_ringing = answerer_.ringing();
  // The watch goes first, while caller() still names the descriptor.
  if (answerer_.caller() >= 0) pump_.Watch(answerer_.caller(), 0);
  answerer_.Drop();
  settings_.s[sreg::kRingCount] = 0;
  if (was_ringing) UpdateSignals();
}

// --- The connection ---------------------------------------------------------

void VirtualModem::GoOnline(int fd) {
  pump_.Watch(fd, 0);  // it may have been watched as the caller
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sock_ = fd;
  mode_ = Mode::kOnline;
  settings_.s[sreg::kRingCount] = 0;
  UpdateSignals();  // carrier before the CONNECT text, as a modem raises it
  Result(ModemResult::kConnect);
  EnterDataMode();
  // Sends the requests StartTelnet queued; a raw connection has nothing waiting here.
  if (!net_out_.empty()) SendNetwork();
}

void VirtualModem::EnterDataMode() {
  {
    std::lock_guard lock(mutex_);
    data_mode_ = true;
    // Under the lock that Write takes, so the first byte fed to the detector is measured from this
    // moment.
    escape_.Restart(clock_->NowNanoseconds());
  }
  // Plain data the pump moves both ways itself; telnet it reads through the
  // filter and hands the computer's bytes here to be escaped. Until the far
  // end's first bytes are in, they pass the filter to be looked at.
  pump_.Attach(sock_, telnet_active_ ? -1 : sock_);
  pump_.SetInputFilter(telnet_active_ || detecting_);
  WatchSocket();
}

// Detaches the pump but keeps sock_ open, so an escape or a DTR drop under &D1 can return to the
// call with ATO. HangUp closes the socket itself.
void VirtualModem::LeaveDataMode() {
  {
    std::lock_guard lock(mutex_);
    data_mode_ = false;
    escape_.Restart(0);
  }
  pump_.Detach();
  pump_.SetInputFilter(false);
  pump_.SetDiscardOutput(false);  // a failed write left it on
}

// The escape takes effect once what the computer sent before it has gone.
bool VirtualModem::CheckEscape(int64_t now) {
  if (mode_ != Mode::kOnline) return false;
  {
    std::lock_guard lock(mutex_);
    // With output still queued the escape stays armed and is looked at again on a later turn, so
    // data sent ahead of it is not cut off.
    if (!escape_.Due(now) || pump_.TxQueued() > 0) return false;
  }
  LeaveDataMode();
  mode_ = Mode::kOnlineCommand;
  WatchSocket();
  reader_.Reset();
  Result(ModemResult::kOk);
  return true;
}

// Sends until net_out_ is empty or the socket takes no more; WatchSocket then asks for POLLOUT if
// something is left. Any other failure ends the call.
void VirtualModem::SendNetwork() {
  while (!net_out_.empty()) {
    const ssize_t n = ::send(sock_, net_out_.data(), net_out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      net_out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    LoseCarrier();
    // LoseCarrier has closed the socket and cleared net_out_, so nothing below may run.
    return;
  }
  if (output_held_ && net_out_.size() < kNetOutLimit) {
    output_held_ = false;
    pump_.Poke();
  }
  WatchSocket();
}

void VirtualModem::HangUp() {
  // Detaches the pump before the socket is closed, so the pump is not left holding a descriptor
  // number that may be given out again. No result is reported here; the callers choose one.
  LeaveDataMode();
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
  net_out_.clear();
  output_held_ = false;
  telnet_active_ = false;
  detecting_ = false;
  detected_.clear();
  telnet_output_pending_ = false;
  mode_ = Mode::kIdle;
  WatchSocket();
  // After mode_ has become idle, since carrier and Connected() follow connected().
  UpdateSignals();
}

void VirtualModem::LoseCarrier() {
  // A loss can be noticed in more than one place; after the first, this keeps NO CARRIER from
  // being reported twice.
  if (!connected()) return;
  HangUp();
  reader_.Reset();
  Result(ModemResult::kNoCarrier);
}

// What the modem waits for on its connection outside what the pump moves.
void VirtualModem::WatchSocket() {
  // Works out the one descriptor and the events wanted now, drops the watch on a different earlier
  // one, and sets the new. Online with nothing waiting to be sent the events are 0, which leaves
  // reading to the pump.
  int fd = -1;
  short events = 0;
  if (mode_ == Mode::kDialing) {
    fd = dialer_.socket();
    events = POLLOUT;
  } else if (connected()) {
    fd = sock_;
    if (!net_out_.empty()) events |= POLLOUT;
    // In command mode only the far side leaving matters; its data waits.
    if (mode_ == Mode::kOnlineCommand) events |= POLLRDHUP;
  }
  if (watched_sock_ >= 0 && watched_sock_ != fd) pump_.Watch(watched_sock_, 0);
  watched_sock_ = events ? fd : -1;
  if (fd >= 0) pump_.Watch(fd, events);
}

void VirtualModem::StartTelnet() {
  const TerminalIdentity identity = CurrentTerminalIdentity();
  // The terminal is copied when telnet starts, so a later change of type reaches the next
  // connection, not this one.
  telnet_ = TelnetFilter({identity.type, static_cast<uint16_t>(identity.columns), static_cast<uint16_t>(identity.rows)});
  net_out_ = telnet_.Start();
}

std::size_t VirtualModem::PumpFilterInput(const uint8_t* in, std::size_t n, uint8_t* out) {
  // If FF arrives alone it is kept and 0 returned; when FD follows, the guess is made on FF FD and
  // both bytes go through the telnet filter, so nothing read during detection is lost.
  if (detecting_) {
    detected_.append(reinterpret_cast<const char*>(in), n);
    const TelnetGuess guess = GuessTelnet(detected_);
    if (guess == TelnetGuess::kUndecided) return 0;  // a lone IAC: the next byte tells
    detecting_ = false;
    const std::string first = std::exchange(detected_, {});
    if (guess == TelnetGuess::kRaw) {
      // At most one byte more than read: the IAC held from the call before.
      pump_.SetInputFilter(false);
      std::memcpy(out, first.data(), first.size());
      return first.size();
    }
    telnet_active_ = true;
    StartTelnet();
    // The computer's bytes go through the filter from the pump's next turn:
    // the pump cannot be reattached while it reads.
    telnet_output_pending_ = true;
    pump_.Poke();
    return FilterTelnet(reinterpret_cast<const uint8_t*>(first.data()), first.size(), out);
  }
  return FilterTelnet(in, n, out);
}

std::size_t VirtualModem::FilterTelnet(const uint8_t* in, std::size_t n, uint8_t* out) {
  std::string data, reply;
  telnet_.Receive(in, n, data, reply);
  if (!reply.empty()) {
    // Queued, not sent: a failed send would hang up and detach the pump in the middle of its read.
    net_out_ += reply;
    WatchSocket();  // sent when the socket takes it
  }
  // Receive yields at most one data byte for each byte it is given, so the result is no longer
  // than its input.
  std::memcpy(out, data.data(), data.size());
  return data.size();
}

void VirtualModem::PumpWatchReady(int fd, short revents) {
  if (fd == answerer_.listen_fd()) {
    AcceptCall();
  } else if (fd == answerer_.caller()) {
    DropCaller();  // the caller gave up
  } else if (fd == watched_sock_) {
    if (mode_ == Mode::kDialing) {
      // Writable means the connect has ended, well or badly; Continue finds out which and may
      // begin on the next address.
      DialProgress(dialer_.Continue());
    } else if (mode_ == Mode::kOnlineCommand && (revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      LoseCarrier();
    } else if (connected()) {
      // Telnet output left over from before, which is still sent after an escape to command mode.
      SendNetwork();
    }
  }
}

// One turn of everything not driven by a descriptor: DTR drops first, then the deferred telnet
// switch, the lookup, the escape, the dial time-out and the rings. It returns 0 when the mode
// changed, otherwise the nanoseconds to the nearest deadline, or -1 when there is none.
int64_t VirtualModem::PumpIdle() {
  const int64_t now = clock_->NowNanoseconds();
  const Mode before = mode_;
  HandleDtrDrops();
  if (telnet_output_pending_) {
    telnet_output_pending_ = false;
    // With -1 as the output descriptor the computer's bytes come to PumpOutput for escaping. If
    // the mode has left data mode meanwhile, EnterDataMode does this on the return.
    if (mode_ == Mode::kOnline) pump_.Attach(sock_, -1);
    if (!net_out_.empty()) SendNetwork();
  }
  // The lookup's wake carries no result, so it is asked for on each turn; while it runs, Continue
  // answers kWaiting.
  if (mode_ == Mode::kDialing && dialer_.looking_up()) DialProgress(dialer_.Continue());
  bool acted = CheckEscape(now);
  if (mode_ == Mode::kDialing && now >= dial_deadline_) EndDial(ModemResult::kNoAnswer);
  if (answerer_.RingEnds(now)) UpdateSignals();
  Ring(now);
  acted = acted || mode_ != before;

  int64_t next = -1;
  auto until = [&](int64_t when) {
    // At least 1, so a deadline already past is neither 0, the value for a change of mode, nor
    // negative, the value for none.
    const int64_t ns = std::max<int64_t>(when - now, 1);
    next = next < 0 ? ns : std::min(next, ns);
  };
  if (mode_ == Mode::kDialing) until(dial_deadline_);
  if (const int64_t ring = answerer_.NextDeadline(); ring >= 0) until(ring);
  {
    std::lock_guard lock(mutex_);
    // Due but output still going: the pump asks again when it has gone.
    if (escape_.armed() && !escape_.Due(now)) until(escape_.deadline());
  }
  return acted ? 0 : next;
}

void VirtualModem::Result(ModemResult result) { Say(FormatResult(result, baud_.load(), settings_)); }

void VirtualModem::Say(std::string_view text) {
  pump_.Deliver(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void VirtualModem::UpdateSignals() {
  uint8_t now = line_signal::kCts | line_signal::kDsr;
  if (settings_.dcd_mode == 0 || connected()) now |= line_signal::kDcd;
  if (answerer_.ringing()) now |= line_signal::kRi;
  // Stored before the listener is notified, so a listener that calls Connected() finds it in step
  // with the signals.
  online_.store(connected());
  const uint8_t before = signals_.exchange(now);
  // Reports changes alone: under &C0 the carrier signal stays up, so connecting by itself notifies
  // nobody, though online_ still changes.
  if (before != now) pump_.NotifySignals(SignalDeltas(before, now));
}

}  // namespace

bool ParseVirtualModemOptions(std::string_view text, VirtualModemOptions& options, std::string& error) {
  // Starts from the defaults, so an empty text gives a modem that dials but does not listen. Empty
  // items between commas are skipped, and a second listen= replaces the first.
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
    const std::string_view value = item.substr(7);
    HostPort address;
    if (!ParseHostPort(value, kListenerRules, address)) {
      error = "virtual modem: not a place to listen on: '" + std::string(value) + "'";
      return false;
    }
    options.listen_address = std::move(address.host);
    options.listen_port = address.port;
    options.listen = true;
  }
  return true;
}

// Uses the host's clock unless the options bring one. On failure the half-started modem is
// destroyed here and `error` says why.
std::unique_ptr<VirtualModemLine> OpenVirtualModem(const VirtualModemOptions& options, std::string& error) {
  auto modem = std::make_unique<VirtualModem>(options.clock ? options.clock : std::make_shared<HostModemClock>());
  if (!modem->Start(options, error)) return nullptr;
  return modem;
}

std::unique_ptr<HostLine> MakeVirtualModemLine(std::string_view options, std::string& error) {
  VirtualModemOptions parsed;
  if (!ParseVirtualModemOptions(options, parsed, error)) return nullptr;
  return OpenVirtualModem(parsed, error);
}

// Registers the factory through which a modem line is made from its option text.
void InstallVirtualModemLine() { SetModemLineFactory(&MakeVirtualModemLine); }

}  // namespace talvern::platform
