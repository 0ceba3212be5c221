/*
 * Runs the modem as a whole against real loopback sockets. Computer plays the PC on the serial
 * side, writing commands and data and gathering what comes back, while LoopbackServer, on its own
 * thread, or a second modem plays the far end. The modem's callbacks record signal changes and
 * wake the waiting test, which reads the line itself under a deadline on the host's clock. Tests
 * of guard times and rings advance a ManualModemClock by hand; network traffic still takes real
 * time, hence the short real pauses beside those steps.
 */
#include "platform/vmodem/virtual_modem.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/vmodem/telnet_filter.h"
#include "platform/support/terminal_identity.h"
#include "testing/manual_modem_clock.h"

namespace talvern::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvern::testing::ManualModemClock;

// The port stays 0 in the zeroed address, so the kernel picks a free one and tests running side by
// side do not collide. PortOf reads back which it was.
int ListenLoopback(int backlog = 8) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

// A loopback server that runs `serve` on each accepted connection, one at a
// time, until destroyed. CloseClient() ends the current connection.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd, LoopbackServer&)> serve) : serve_(std::move(serve)) {
    // The socket listens before the thread starts, so a test can dial port() as soon as the
    // constructor returns; the connection waits in the queue until Run accepts it.
    listen_fd_ = ListenLoopback();
    port_ = PortOf(listen_fd_);
    ::pipe(stop_pipe_);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    // The flag goes up before the pipe is written, so whoever the byte wakes already sees it.
    // Nobody reads the byte, which keeps the pipe readable for both WaitReadable and Run. The
    // descriptors are closed after the join, when the thread no longer polls them.
    stop_ = true;
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  uint16_t port() const { return port_; }
  // Sets a flag and no more. WaitReadable notices it within about 20 ms and returns false, the
  // serve function returns, and Run closes the socket.
  void CloseClient() { close_client_ = true; }
  bool closing() const { return stop_ || close_client_; }
  // Waits for `fd` to be readable; false when the server is to stop.
  bool WaitReadable(int fd) {
    for (;;) {
      // The pipe wakes this poll for a stop, but CloseClient writes nothing to it, so the 20 ms
      // time-out is what lets that request be seen.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      ::poll(fds, 2, 20);
      if (closing()) return false;
      // A hang-up or error sets revents too; the caller's recv then returns 0 or less and ends the
      // connection.
      if (fds[0].revents) return true;
    }
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (stop_) break;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Runs on this thread, so a second caller waits in the listen queue until the first
      // connection is done.
      serve_(fd, *this);
      ::close(fd);
      close_client_ = false;  // a request made before the accept counts too
    }
  }

  std::function<void(int, LoopbackServer&)> serve_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_client_{false};
  std::thread thread_;
};

void Echo(int fd, LoopbackServer& server) {
  char buffer[4096];
  while (server.WaitReadable(fd)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    // send may take part of the buffer, so the rest is offered again. MSG_NOSIGNAL makes a closed
    // peer an error return instead of a SIGPIPE that would end the test program.
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t k = ::send(fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (k <= 0) return;
      sent += k;
    }
  }
}

// The computer's side of the line: collects what the modem sends and the
// signal changes it reports.
class Computer : public LineListener {
 public:
  explicit Computer(std::unique_ptr<VirtualModemLine> line) : line_(std::move(line)) {
    line_->SetListener(this);
  }
  // line_ is declared first and so destroyed last, after the mutex and condition variable that the
  // callbacks use. Taking the listener off here keeps a late callback from reaching them.
  ~Computer() override { line_->SetListener(nullptr); }

  void LineRxReady() override { Poke(); }
  void LineSignalsChanged(uint8_t deltas) override {
    // Bits pile up until deltas() takes them, so a signal that changes twice between two looks
    // still shows as changed.
    deltas_ |= deltas;
    Poke();
  }
  void LineTxSpace() override { Poke(); }

  VirtualModemLine& line() { return *line_; }
  // Reads and clears in one step. Call it and drop the result to forget earlier changes before
  // watching for a new one.
  uint8_t deltas() { return deltas_.exchange(0); }

  // `drain`: read meanwhile, when no other thread does, so a full modem
  // cannot stall the test.
  void Send(std::string_view bytes, bool drain = true) {
    const auto deadline = Clock::now() + 10s;
    while (!bytes.empty() && Clock::now() < deadline) {
      // Write may take fewer bytes than offered, even none when the modem is full; what was taken
      // is cut off and the rest tried again.
      const std::size_t n = line_->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      bytes.remove_prefix(n);
      if (n == 0) {
        // received_ has no lock, so with a second thread in Take or Expect the sender must pass
        // false here and leave the reading to it.
        if (drain) Drain();
        Wait(5ms);
      }
    }
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on.
    ASSERT_TRUE(bytes.empty()) << "the modem stopped taking bytes";
  }

  // Reads until `text` has arrived; drops everything up to and including it.
  bool Expect(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      Drain();
      // Searches everything gathered so far, so text split over several reads is found. Whatever
      // stood before the match is dropped unchecked; where that matters, tests put the echo and
      // line ends into the text they expect.
      const std::size_t at = received_.find(text);
      if (at != std::string::npos) {
        received_.erase(0, at + text.size());
        return true;
      }
      // Looked at after the read and search, so even a time-out of zero checks once what has
      // already come.
      if (Clock::now() >= deadline) return false;
      Wait(20ms);
    }
  }
  // Reads exactly `n` bytes (or fewer at the time-out).
  std::string Take(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (received_.size() < n && Clock::now() < deadline) {
      if (!Drain()) Wait(20ms);
    }
    // Bytes beyond the first n stay in received_ for the next call.
    std::string out = received_.substr(0, n);
    received_.erase(0, out.size());
    return out;
  }
  std::string Rest(std::chrono::milliseconds quiet) {
    // A real sleep, whatever clock the modem runs on: it gives the modem time to send something it
    // should not, so an empty result means silence.
    std::this_thread::sleep_for(quiet);
    Drain();
    std::string out;
    out.swap(received_);
    return out;
  }
  bool WaitSignal(uint8_t bit, bool on, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    // Polls the level itself and treats a poke as a hint to look sooner, so a change without a
    // callback is still seen within about 20 ms.
    while (((line_->Signals() & bit) != 0) != on) {
      if (Clock::now() >= deadline) return false;
      Wait(20ms);
    }
    return true;
  }
  bool Dcd() const { return line_->Signals() & line_signal::kDcd; }

 private:
  bool Drain() {
    uint8_t buffer[4096];
    uint8_t errors = 0;
    bool any = false;
    // Reads until the line has nothing more. The errors it reports are not looked at.
    while (std::size_t n = line_->Read(buffer, sizeof buffer, errors)) {
      received_.append(reinterpret_cast<char*>(buffer), n);
      any = true;
    }
    return any;
  }
  void Poke() {
    {
      // Set under the lock, so a poke cannot slip in between the waiter's check and its sleep. The
      // flag stays up until a Wait takes it, so a poke that comes before the wait ends that wait
      // at once.
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
    cv_.notify_all();
  }
  void Wait(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    // Returning says only that something may have happened, or that the time ran out; callers
    // check their own condition again.
    cv_.wait_for(lock, most, [this] { return poked_; });
    poked_ = false;
  }

  std::unique_ptr<VirtualModemLine> line_;
  std::string received_;
  std::atomic<uint8_t> deltas_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool poked_ = false;
};

// `clock`: a modem on virtual time, else on the host's.
std::unique_ptr<VirtualModemLine> Modem(std::string_view options = "",
                                        std::shared_ptr<ManualModemClock> clock = nullptr) {
  VirtualModemOptions parsed;
  std::string error;
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns void.
  EXPECT_TRUE(ParseVirtualModemOptions(options, parsed, error)) << error;
  parsed.clock = clock;
  auto line = OpenVirtualModem(parsed, error);
  EXPECT_NE(line, nullptr) << error;
  return line;
}

// Covers each byte value `times` times over, among them 0xFF, CR and NUL, which telnet treats
// specially.
std::string AllBytes(int times) {
  std::string s;
  for (int t = 0; t < times; ++t) {
    for (int v = 0; v < 256; ++v) s.push_back(static_cast<char>(v));
  }
  return s;
}

std::string Dial(uint16_t port) { return "ATDT127.0.0.1:" + std::to_string(port) + "\r"; }

TEST(VirtualModemOptions, Parsing) {
  VirtualModemOptions o;
  std::string error;
  EXPECT_TRUE(ParseVirtualModemOptions("", o, error));
  EXPECT_FALSE(o.listen);
  EXPECT_TRUE(ParseVirtualModemOptions("listen=2323", o, error));
  EXPECT_TRUE(o.listen);
  // A bare port listens on loopback alone; other machines can call in only when an address is
  // named.
  EXPECT_EQ(o.listen_address, "127.0.0.1");
  EXPECT_EQ(o.listen_port, 2323);
  EXPECT_TRUE(ParseVirtualModemOptions("listen=0.0.0.0:23", o, error));
  EXPECT_EQ(o.listen_address, "0.0.0.0");
  EXPECT_EQ(o.listen_port, 23);
  EXPECT_TRUE(ParseVirtualModemOptions("listen=[::1]:2323", o, error));
  EXPECT_EQ(o.listen_address, "::1");
  EXPECT_FALSE(ParseVirtualModemOptions("listen=65536", o, error));
  EXPECT_FALSE(ParseVirtualModemOptions("listen=", o, error));
  EXPECT_FALSE(ParseVirtualModemOptions("speed=9600", o, error));
  EXPECT_NE(error.find("speed"), std::string::npos);
  EXPECT_EQ(MakeVirtualModemLine("listen=1.2.3.4.5:80", error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(VirtualModem, CommandModeEchoesAndAnswers) {
  Computer pc(Modem());
  EXPECT_EQ(pc.line().Signals(), line_signal::kCts | line_signal::kDsr);
  pc.Send("AT\r");
  EXPECT_TRUE(pc.Expect("AT\r\r\nOK\r\n"));
  pc.Send("ATE0 S7? I\r");
  // Three commands on one line run in order and share a single OK. The line is echoed in full,
  // since E0 takes effect when it is carried out, after the typing.
  EXPECT_TRUE(pc.Expect("ATE0 S7? I\r\r\n030\r\n\r\nTALVERN virtual modem 1.0\r\n\r\nOK\r\n"));
  pc.Send("ATV0\r");
  // With echo off by now, this can only be the result code; an echoed ATV0 would have matched as
  // well.
  EXPECT_TRUE(pc.Expect("0\r"));
  pc.Send("ATJ\r");
  // J is refused, and after V0 the ERROR result is the digit 4.
  EXPECT_TRUE(pc.Expect("4\r"));
  pc.Send("ATQ1\r");
  pc.Send("ATZ\r");
  EXPECT_TRUE(pc.Expect("\r\nOK\r\n"));  // Z brings back verbal results
  // A/ repeats the last command line, here ATZ, and acts without a CR. Its being echoed shows that
  // Z turned echo on again too.
  pc.Send("A/");
  EXPECT_TRUE(pc.Expect("A/\r\nOK\r\n"));
  pc.Send("AT&C0\r");
  EXPECT_TRUE(pc.Expect("OK\r\n"));
  // &C0 holds carrier on with no call up. Bit 0x08 of the deltas marks the change of DCD.
  EXPECT_TRUE(pc.Dcd());
  EXPECT_NE(pc.deltas() & 0x08, 0);
  pc.Send("ATO\r");
  EXPECT_TRUE(pc.Expect("NO CARRIER\r\n"));
}

TEST(VirtualModem, DialsEchoesEightBitCleanAndEscapes) {
  LoopbackServer server(Echo);
  auto clock = std::make_shared<ManualModemClock>();
  Computer pc(Modem("", clock));
  pc.Send("ATS12=10\r");  // a 0.2 s guard time
  EXPECT_TRUE(pc.Expect("OK\r\n"));
  pc.Send(Dial(server.port()));
  ASSERT_TRUE(pc.Expect("\r\nCONNECT 2400\r\n"));
  EXPECT_TRUE(pc.Dcd());

  const std::string data = AllBytes(64);
  // Sends on a thread of its own while this one reads: 16,384 bytes go out and come back, and the
  // modem could fill up if nobody read. Passing false keeps received_ to this thread.
  std::thread sender([&] { pc.Send(data, false); });
  const std::string back = pc.Take(data.size());
  sender.join();
  EXPECT_TRUE(back == data) << "echo differs, " << back.size() << " bytes back";

  // Without the guard time before them the characters are only data.
  pc.Send("x+++");
  EXPECT_EQ(pc.Take(4), "x+++");
  clock->Advance(300ms);
  EXPECT_EQ(pc.Rest(100ms), "");
  EXPECT_TRUE(pc.Dcd());
  // Nor with a character inside the guard time after them.
  pc.Send("+++y");
  EXPECT_EQ(pc.Take(4), "+++y");
  // This advance also serves as the quiet time before the next +++, which the 0.2 s guard needs.
  clock->Advance(300ms);
  EXPECT_EQ(pc.Rest(100ms), "");
  // Nor with the guard time after them not yet over.
  pc.Send("+++");
  EXPECT_EQ(pc.Take(3), "+++");  // the echo server sends them back
  // 150 ms falls short of the 200 ms guard time; the further 100 ms below makes 250 and the escape
  // takes effect.
  clock->Advance(150ms);
  EXPECT_EQ(pc.Rest(100ms), "");
  clock->Advance(100ms);
  EXPECT_TRUE(pc.Expect("\r\nOK\r\n"));
  // The escape only leaves data mode: carrier stays up and ATO goes back to the same call.
  EXPECT_TRUE(pc.Dcd());
  pc.Send("ATO\r");
  EXPECT_TRUE(pc.Expect("ATO\r\r\nCONNECT 2400\r\n"));
  pc.Send("again");
  EXPECT_TRUE(pc.Expect("again"));

  clock->Advance(300ms);
  pc.Send("+++");
  clock->Advance(300ms);
  EXPECT_TRUE(pc.Expect("\r\nOK\r\n"));
  pc.Send("ATH\r");
  EXPECT_TRUE(pc.Expect("ATH\r\r\nOK\r\n"));
  EXPECT_FALSE(pc.Dcd());
  EXPECT_NE(pc.deltas() & 0x08, 0);
}

TEST(VirtualModem, DialsANameLookedUpAside) {
  LoopbackServer server(Echo);
  Computer pc(Modem());
  pc.line().Configure(LineSettings{9600, 8, 0, 1});  // CONNECT shows the line's rate
  pc.Send("ATDT localhost:" + std::to_string(server.port()) + "\r");
  ASSERT_TRUE(pc.Expect("\r\nCONNECT 9600\r\n"));
  pc.Send("ping");
  EXPECT_TRUE(pc.Expect("ping"));
}

TEST(VirtualModem, ClosedPortIsBusy) {
  // Listening and closing again yields a port number with nobody behind it, so the connection is
  // refused at once.
  const int fd = ListenLoopback();
  const uint16_t port = PortOf(fd);
  ::close(fd);
  Computer pc(Modem());
  pc.Send(Dial(port));
  EXPECT_TRUE(pc.Expect("\r\nBUSY\r\n"));
  EXPECT_FALSE(pc.Dcd());
  // X0 leaves a smaller set of results, in which the same refusal is reported as NO CARRIER.
  pc.Send("ATX0" + Dial(port).substr(2));
  EXPECT_TRUE(pc.Expect("\r\nNO CARRIER\r\n"));
}

TEST(VirtualModem, MalformedNumbersAreErrors) {
  Computer pc(Modem());
  pc.Send("ATD127.0.0.1:99999\r");
  EXPECT_TRUE(pc.Expect("\r\nERROR\r\n"));
  pc.Send("ATD127.0.0.1:\r");
  EXPECT_TRUE(pc.Expect("\r\nERROR\r\n"));
}

TEST(VirtualModem, PeerClosingDropsCarrier) {
  LoopbackServer server(Echo);
  Computer pc(Modem());
  pc.Send(Dial(server.port()));
  ASSERT_TRUE(pc.Expect("CONNECT 2400\r\n"));
  pc.Send("hello");
  EXPECT_TRUE(pc.Expect("hello"));
  // Forgets the carrier change made by connecting, which would otherwise satisfy the check after
  // the close.
  pc.deltas();
  server.CloseClient();
  EXPECT_TRUE(pc.Expect("\r\nNO CARRIER\r\n"));
  EXPECT_FALSE(pc.Dcd());
  EXPECT_NE(pc.deltas() & 0x08, 0);
  pc.Send("AT\r");
  EXPECT_TRUE(pc.Expect("OK\r\n"));
}

TEST(VirtualModem, DtrDropHangsUpUnlessIgnored) {
  LoopbackServer server(Echo);
  auto clock = std::make_shared<ManualModemClock>();
  Computer pc(Modem("", clock));
  pc.Send("AT&D0" + Dial(server.port()).substr(2));
  ASSERT_TRUE(pc.Expect("CONNECT 2400\r\n"));
  // The first argument is DTR. Under &D0 its fall is ignored, and the text coming back from the
  // echo server shows that the call still carries data.
  pc.line().SetControlLines(false, true);
  pc.Send("still");
  EXPECT_TRUE(pc.Expect("still"));
  EXPECT_TRUE(pc.Dcd());
  // DTR has to be up again, or the drop further down would be no change.
  pc.line().SetControlLines(true, true);

  clock->Advance(1100ms);
  pc.Send("+++");
  clock->Advance(1100ms);
  ASSERT_TRUE(pc.Expect("OK\r\n"));
  // &D2 and O share a line, so the call is resumed with the new DTR setting already in force.
  pc.Send("AT&D2O\r");
  ASSERT_TRUE(pc.Expect("CONNECT 2400\r\n"));
  pc.line().SetControlLines(false, true);
  EXPECT_TRUE(pc.Expect("\r\nNO CARRIER\r\n"));
  EXPECT_FALSE(pc.Dcd());
}

TEST(VirtualModem, NoAnswerAndAbandonedDial) {
  // A full accept queue drops further handshakes: the call is never answered.
  const int fd = ListenLoopback(0);
  const uint16_t port = PortOf(fd);
  std::vector<int> fillers;
  // Linux still queues a connection or so with a backlog of 0, so three callers fill it. They are
  // non-blocking because the ones left unanswered would otherwise hold the test up in connect.
  for (int i = 0; i < 3; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(100ms);
  Computer pc(Modem());
  // S7 is the wait for an answer in seconds. This modem runs on the host's clock, so NO ANSWER
  // really takes about a second.
  pc.Send("ATS7=1" + Dial(port).substr(2));
  EXPECT_TRUE(pc.Expect("\r\nNO ANSWER\r\n", 5s));
  pc.Send(Dial(port));
  // Long enough for the dial to be under way, yet inside the one second S7 still allows, so the
  // character ends the call and not the time-out.
  std::this_thread::sleep_for(200ms);
  pc.Send("\n");  // any character abandons the call
  EXPECT_TRUE(pc.Expect("\r\nNO CARRIER\r\n", 2s));
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST(VirtualModem, AnswersRingingCalls) {
  // Two clocks, so that passing the caller's guard time does not also move the callee's ringing
  // along.
  auto callee_clock = std::make_shared<ManualModemClock>();
  auto caller_clock = std::make_shared<ManualModemClock>();
  Computer callee(Modem("listen=0", callee_clock));
  Computer caller(Modem("", caller_clock));
  // listen=0 lets the kernel choose the port; ListenPort gives the real one.
  const uint16_t port = callee.line().ListenPort();
  ASSERT_NE(port, 0);
  EXPECT_NE(callee.line().Describe().find(std::to_string(port)), std::string::npos);
  caller.Send(Dial(port));
  EXPECT_TRUE(callee.Expect("\r\nRING\r\n"));
  EXPECT_FALSE(callee.Dcd());
  EXPECT_TRUE(callee.WaitSignal(line_signal::kRi, true));
  // The ring on this clock: RI is still up at 0.9 s, falls at 1 s, and the next RING comes at 2 s.
  callee_clock->Advance(900ms);
  EXPECT_EQ(callee.Rest(50ms), "");
  EXPECT_TRUE(callee.line().Signals() & line_signal::kRi);
  callee_clock->Advance(100ms);
  EXPECT_TRUE(callee.WaitSignal(line_signal::kRi, false));  // a second's pulse
  EXPECT_NE(callee.deltas() & 0x04, 0);  // the trailing edge of the ring
  callee_clock->Advance(1s);
  EXPECT_TRUE(callee.Expect("\r\nRING\r\n"));  // again 2 s later
  callee.Send("ATS1?\r");
  // S1 counts the rings, two by now, and is shown in three digits.
  EXPECT_TRUE(callee.Expect("002"));
  callee.Send("ATA\r");
  EXPECT_TRUE(callee.Expect("\r\nCONNECT 2400\r\n"));
  EXPECT_TRUE(caller.Expect("\r\nCONNECT 2400\r\n"));
  EXPECT_TRUE(callee.Dcd());
  caller.Send(AllBytes(1));
  EXPECT_TRUE(callee.Take(256) == AllBytes(1));
  callee.Send("reply");
  EXPECT_TRUE(caller.Expect("reply"));
  caller_clock->Advance(1100ms);
  caller.Send("+++");
  caller_clock->Advance(1100ms);
  EXPECT_TRUE(caller.Expect("OK\r\n"));
  caller.Send("ATH\r");
  EXPECT_TRUE(caller.Expect("OK\r\n"));
  EXPECT_TRUE(callee.Expect("\r\nNO CARRIER\r\n"));
  EXPECT_FALSE(callee.Dcd());

  // Auto-answer on the first ring.
  callee.Send("ATS0=1\r");
  EXPECT_TRUE(callee.Expect("OK\r\n"));
  caller.Send(Dial(port));
  // Matched as one piece, so a second RING before the CONNECT would fail the test.
  EXPECT_TRUE(callee.Expect("\r\nRING\r\n\r\nCONNECT 2400\r\n"));
  EXPECT_TRUE(caller.Expect("CONNECT 2400\r\n"));
}

TEST(VirtualModem, CallerGivingUpStopsTheRinging) {
  auto clock = std::make_shared<ManualModemClock>();
  Computer callee(Modem("listen=0", clock));
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(callee.line().ListenPort());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(callee.Expect("RING\r\n"));
  ::close(c);
  // Real time, for the callee to notice that the caller's socket has closed.
  std::this_thread::sleep_for(300ms);
  callee.Rest(0ms);
  callee.Send("ATA\r");
  EXPECT_TRUE(callee.Expect("ATA\r\r\nNO CARRIER\r\n"));
  // More than the 2 s between rings, so a call still taken for ringing would show here.
  clock->Advance(2500ms);
  EXPECT_EQ(callee.Rest(100ms), "");  // no more rings
}

// A server that sends `first` (then, after a pause, `later`) and records
// what reaches it.
class RecordingServer {
 public:
  RecordingServer(std::string first, std::string later = {})
      : server_([this, first = std::move(first), later = std::move(later)](int fd, LoopbackServer& self) {
          ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
          if (!later.empty()) {
            // The pause lets the modem read the two parts separately, which is how a case leaves
            // it with an undecided first byte.
            std::this_thread::sleep_for(100ms);
            ::send(fd, later.data(), later.size(), MSG_NOSIGNAL);
          }
          char buffer[1024];
          while (self.WaitReadable(fd)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            std::lock_guard lock(mutex_);
            seen_.append(buffer, static_cast<std::size_t>(n));
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  // What reached it once at least `size` bytes did (or 5 s passed).
  std::string Seen(std::size_t size) {
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // On a time-out it returns what there is, so the comparison in the test shows what was
        // missing.
        if (seen_.size() >= size || Clock::now() > deadline) return seen_;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::mutex mutex_;
  std::string seen_;
  // Declared last: its thread starts once mutex_ and seen_ exist, and it is destroyed, with the
  // thread joined, before they are.
  LoopbackServer server_;
};

TEST(VirtualModem, TelnetNegotiatesAndKeepsDataClean) {
  using namespace telnet;
  RecordingServer server({char(kIac), char(kWill), char(kEcho), char(kIac), char(kDo), char(24), 'h', 'i',
                          char(kIac), char(kIac), '!'});
  Computer pc(Modem());
  pc.Send("ATDtelnet:127.0.0.1:" + std::to_string(server.port()) + "\r");
  ASSERT_TRUE(pc.Expect("CONNECT 2400\r\n"));
  EXPECT_EQ(pc.Take(3), "hi\xFF");
  pc.Send("\xFF\r");
  // In order: four opening requests, the answers to the server's two, then our data with 0xFF
  // doubled, 22 bytes in all.
  const std::string expected = {char(kIac), char(kWill), char(kBinary), char(kIac), char(kDo), char(kBinary),
                                char(kIac), char(kWill), char(kSuppressGoAhead), char(kIac), char(kDo),
                                char(kSuppressGoAhead), char(kIac), char(kDo), char(kEcho), char(kIac),
                                char(kWill), char(24), char(kIac), char(kIac), '\r', '\0'};
  // The server never agreed to binary mode, so a CR goes out as CR NUL.
  EXPECT_EQ(server.Seen(expected.size()), expected);
}

// Without a scheme the far end's first bytes decide: negotiation makes it
// telnet (answered, and the data unescaped), anything else raw TCP with
// every byte as it came; raw: never negotiates.
TEST(VirtualModem, AnUnschemedDialSpeaksTelnetOnlyToAServerThatOpensWithIt) {
  using namespace telnet;
  const std::string ff = "\xFF";
  struct Case {
    const char* what;
    std::string scheme, first, later;
    std::string shown;    // on the computer's side
    std::string replies;  // what reached the server before our 'z'
  };
  const std::string offers = {char(kIac), char(kWill), char(kBinary), char(kIac), char(kDo), char(kBinary),
                              char(kIac), char(kWill), char(kSuppressGoAhead), char(kIac), char(kDo),
                              char(kSuppressGoAhead)};
  const Case cases[] = {
      {"telnet", "", ff + "\xFB\x01hi" + ff + ff, "", "hi" + ff, offers + ff + "\xFD\x01"},
      {"telnet, the IAC alone first", "", ff, "\xFD\x18hi", "hi", offers + ff + "\xFB\x18"},
      {"raw", "", "hi" + ff + "\xFB\x01" + ff + ff, "", "hi" + ff + "\xFB\x01" + ff + ff, ""},
      {"raw, 0xFF alone first", "", ff, std::string("\0hi", 3), ff + std::string(1, '\0') + "hi", ""},
      {"raw: forced", "raw:", ff + "\xFB\x01hi", "", ff + "\xFB\x01hi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingServer server(c.first, c.later);
    Computer pc(Modem());
    pc.Send("ATD" + c.scheme + "127.0.0.1:" + std::to_string(server.port()) + "\r");
    ASSERT_TRUE(pc.Expect("CONNECT 2400\r\n"));
    // Having all the shown text means the modem has made up its mind, so the z sent next comes
    // after its replies.
    EXPECT_EQ(pc.Take(c.shown.size()), c.shown);
    pc.Send("z");
    // The z marks the end: in the raw cases a request sent by mistake would stand before it and
    // spoil the comparison.
    EXPECT_EQ(server.Seen(c.replies.size() + 1), c.replies + "z");
  }
}

TEST(VirtualModem, TelnetTellsTheEmulationsTerminalTypeAndTheWindowSize) {
  using namespace telnet;
  SetTerminalType("xterm");
  const std::string ask = {char(kIac), char(kDo), char(kTerminalType), char(kIac), char(kDo), char(kWindowSize),
                           char(kIac), char(kSb), char(kTerminalType), char(kTypeSend), char(kIac), char(kSe), '>'};
  RecordingServer server(ask);
  Computer pc(Modem());
  pc.Send("ATD127.0.0.1:" + std::to_string(server.port()) + "\r");
  ASSERT_TRUE(pc.Expect("CONNECT 2400\r\n"));
  // The prompt is the last thing the server sends, so once it shows, the requests before it have
  // been handled.
  EXPECT_EQ(pc.Take(1), ">");
  pc.Send("z");
  // The size goes out as soon as the option is agreed, the type only when asked for; hence the
  // size comes first.
  const std::string told = {char(kIac), char(kWill), char(kTerminalType), char(kIac), char(kWill), char(kWindowSize),
                            char(kIac), char(kSb), char(kWindowSize), 0, 80, 0, 21, char(kIac), char(kSe),
                            char(kIac), char(kSb), char(kTerminalType), char(kTypeIs), 'x', 't', 'e', 'r', 'm',
                            char(kIac), char(kSe), 'z'};
  const std::string seen = server.Seen(12 + told.size());
  // Stops the test if the text is short, as substr throws when its start lies beyond the end.
  ASSERT_GE(seen.size(), 12u);
  EXPECT_EQ(seen.substr(12), told);  // after our four opening requests
  // The terminal type is set outside this modem and outlives it, so later tests in the program
  // would see xterm.
  SetTerminalType("ansi");
}

TEST(VirtualModem, TelnetInBinaryModeCarriesEveryByteValue) {
  // The echo server sends our own offers back, which reads as the server
  // agreeing to binary mode both ways.
  LoopbackServer server(Echo);
  Computer pc(Modem());
  pc.Send("ATDtelnet:127.0.0.1:" + std::to_string(server.port()) + "\r");
  ASSERT_TRUE(pc.Expect("CONNECT 2400\r\n"));
  pc.Send("x");
  ASSERT_TRUE(pc.Expect("x"));  // the agreement has come back before it
  // 262,144 bytes, sent from a second thread for the same reason as in the raw echo test.
  const std::string data = AllBytes(1024);
  std::thread sender([&] { pc.Send(data, false); });
  const std::string back = pc.Take(data.size());
  sender.join();
  EXPECT_TRUE(back == data) << "echo differs, " << back.size() << " bytes back";
}

}  // namespace
}  // namespace talvern::platform
