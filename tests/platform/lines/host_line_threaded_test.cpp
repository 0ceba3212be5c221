// Host lines over real descriptors: socket pairs, ptys, TCP on the loopback
// interface and a pty slave standing in for a serial device.
#include <asm/termbits.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/lines/host_line.h"
#include "platform/lines/line_exchange.h"
#include "platform/lines/serial_termios.h"
#include "platform/support/bios_ticks.h"
#include "platform/vmodem/virtual_modem.h"

namespace talvern::platform {
namespace {

using testing::Exchange;
using testing::FarEnd;
using testing::Fnv1a;
using testing::RandomBytes;
using testing::RecordingListener;
using namespace std::chrono_literals;

// Larger than the line's receive queue can hold (a later test shows 3 MiB does not fit), so a
// full-size run has to drain and refill that queue while it is under way.
constexpr std::size_t k4M = 4 * 1024 * 1024;
// The delta bit for carrier, raised when it comes up as well as when it drops. Its place matches
// the low half of a UART's modem status register.
constexpr uint8_t kDcdDelta = 0x08;

// The two ends of a connected stream socket. `ours` goes to MakeDescriptorLine and is not closed
// here; `theirs` stays with the test, which closes it early or leaves it to the destructor.
struct SocketPair {
  int ours = -1, theirs = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~SocketPair() {
    // A test that hangs up by itself sets `theirs` to -1 first, because closing the same number
    // twice could hit a descriptor opened in between.
    if (theirs >= 0) close(theirs);
  }
};

// A descriptor line on our end of `pair`, heard by `listener` (which must
// outlive it).
std::unique_ptr<HostLine> LineOn(SocketPair& pair, LineListener& listener) {
  std::string error;
  auto line = MakeDescriptorLine(pair.ours, "socket pair", error);
  EXPECT_TRUE(line) << error;
  if (line) line->SetListener(&listener);
  return line;
}

// Runs both directions at once: FarEnd moves bytes on its two threads while Exchange drives the
// line from the calling thread. `far_fd` must be blocking and stay open until this returns. The
// seeds differ so that a line which echoed its own output would fail the comparison.
void ExpectBothWays(HostLine& line, RecordingListener& listener, int far_fd, std::size_t size) {
  const auto to_far = RandomBytes(size, 1);
  const auto from_far = RandomBytes(size, 2);
  // The threads start here, before Exchange. Sending everything first and reading later would
  // stall once the queues between the two ends were full.
  FarEnd far(far_fd, from_far, size);
  const auto got = Exchange(line, listener, to_far, size);
  // Received joins both threads, so the byte count is final before the checks look at it.
  const auto far_got = far.Received();
  // The size is checked apart from the hash, so a short transfer can be told from a damaged one.
  // The hash depends on order, and a mismatch prints two numbers instead of megabytes.
  EXPECT_EQ(got.size(), size);
  EXPECT_EQ(Fnv1a(got), Fnv1a(from_far)) << "line received bytes differ";
  EXPECT_EQ(far_got.size(), size);
  EXPECT_EQ(Fnv1a(far_got), Fnv1a(to_far)) << "far end received bytes differ";
}

TEST(DescriptorLine, MovesEveryByteValueBothWaysAndDropsCarrierAtTheEnd) {
  RecordingListener listener;  // outlives the line
  SocketPair pair;
  auto line = LineOn(pair, listener);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Signals(), line_signal::kCts | line_signal::kDsr | line_signal::kDcd);

  ExpectBothWays(*line, listener, pair.theirs, k4M);

  close(pair.theirs);
  pair.theirs = -1;
  ASSERT_TRUE(listener.WaitSignals(*line, line_signal::kDcd, 0));
  EXPECT_EQ(listener.TakeDeltas(kDcdDelta) & kDcdDelta, kDcdDelta);
  EXPECT_EQ(line->Signals() & (line_signal::kCts | line_signal::kDsr | line_signal::kRi),
            line_signal::kCts | line_signal::kDsr);
  // Output to a peer that left is thrown away, so waits for it end.
  const auto junk = RandomBytes(1 << 20, 3);
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (written < junk.size() && std::chrono::steady_clock::now() < deadline) {
    const uint64_t seen = listener.Sequence();
    const std::size_t n = line->Write(junk.data() + written, junk.size() - written);
    written += n;
    if (n == 0) listener.WaitAfter(seen, deadline);
  }
  EXPECT_EQ(written, junk.size());
  const auto drained = std::chrono::steady_clock::now() + 10s;
  while (line->TxQueued() != 0 && std::chrono::steady_clock::now() < drained) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(line->TxQueued(), 0u);
}

// One byte per call, as a UART hands them over, with nothing coming back to
// wake the pump: every hand-over between the caller and the pump is
// exercised, and a lost wake-up stalls the output.
TEST(DescriptorLine, OutputByteAtATimeNeverStalls) {
  RecordingListener listener;  // outlives the line
  SocketPair pair;
  auto line = LineOn(pair, listener);
  ASSERT_TRUE(line);
  const std::size_t size = 1024 * 1024;
  const auto out = RandomBytes(size, 31);
  FarEnd far(pair.theirs, {}, size);
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (sent < size) {
    const uint64_t seen = listener.Sequence();
    if (line->Write(&out[sent], 1) == 1) {
      ++sent;
    } else if (!listener.WaitAfter(seen, deadline)) {
      break;
    }
  }
  EXPECT_EQ(sent, size);
  const auto got = far.Received();
  EXPECT_EQ(got.size(), size);
  EXPECT_EQ(Fnv1a(got), Fnv1a(out));
}

TEST(DescriptorLine, FullReceiveQueueHoldsTheSenderBackWithoutLoss) {
  RecordingListener listener;  // outlives the line
  SocketPair pair;
  auto line = LineOn(pair, listener);
  ASSERT_TRUE(line);
  const auto data = RandomBytes(3 * 1024 * 1024, 4);
  FarEnd far(pair.theirs, data, 0);
  // Nobody reads for a while: the queue fills and the sender must wait.
  const auto filled = std::chrono::steady_clock::now() + 10s;
  while (line->RxAvailable() == 0 && std::chrono::steady_clock::now() < filled) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(line->RxAvailable(), 0u);
  EXPECT_LT(line->RxAvailable(), data.size());
  const auto got = Exchange(*line, listener, {}, data.size());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(Fnv1a(got), Fnv1a(data));
}

// Output from a sender that ends its runs: a short run goes when it ends,
// from the caller's thread or by waking the pump, and a long one goes
// without waiting for the end.
TEST(DescriptorLine, ARunsEndSendsWhatItHeldBack) {
  RecordingListener listener;  // outlives the line
  SocketPair pair;
  auto line = LineOn(pair, listener);
  ASSERT_TRUE(line);
  auto far_reads = [&](std::size_t want, int ms) {
    std::string got;
    char buf[8192];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pair.theirs, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = read(pair.theirs, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
    return got;
  };
  const auto* abc = reinterpret_cast<const uint8_t*>("abc");
  // The pump, once it has nothing to do, sleeps until it is woken.
  ASSERT_EQ(line->Write(abc, 1), 1u);
  ASSERT_EQ(far_reads(1, 5000), "a");
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(line->WriteInRun(abc, 3), 3u);
  EXPECT_EQ(far_reads(3, 50), "") << "a short run went before its end";
  line->EndOutputRun();
  EXPECT_EQ(far_reads(3, 5000), "abc");

  const auto big = RandomBytes(64 * 1024, 9);
  std::size_t queued = 0;
  while (queued < big.size()) queued += line->WriteInRun(big.data() + queued, big.size() - queued);
  const std::string got = far_reads(big.size(), 10000);
  EXPECT_EQ(got.size(), big.size()) << "a long run waited for its end";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; }));

  // Once the far end has gone the pump throws output away; the end of a
  // short run still reaches it, so no wait for the queue to empty hangs.
  close(pair.theirs);
  pair.theirs = -1;
  ASSERT_TRUE(listener.WaitSignals(*line, line_signal::kDcd, 0));
  ASSERT_EQ(line->WriteInRun(abc, 3), 3u);
  line->EndOutputRun();
  const auto drained = std::chrono::steady_clock::now() + 10s;
  while (line->TxQueued() != 0 && std::chrono::steady_clock::now() < drained) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(line->TxQueued(), 0u);
}

// The program's own thread, idling, reads the line's descriptor while the
// pump may read it too: a stream arrives whole and in order, some of it
// taken on the idling thread, and the end of it still drops carrier.
TEST(DescriptorLine, AnIdlingThreadTakesInputItselfAndLosesNone) {
  struct WakingListener : RecordingListener {
    void LineRxReady() override {
      if (std::this_thread::get_id() == idler) ++on_idler;
      SignalWake();  // as the UART's interrupt would
      RecordingListener::LineRxReady();
    }
    std::thread::id idler = std::this_thread::get_id();
    std::atomic<int> on_idler{0};
  } listener;  // outlives the line
  SocketPair pair;
  auto line = LineOn(pair, listener);
  ASSERT_TRUE(line);
  const auto data = RandomBytes(k4M, 7);
  std::thread far([&] {
    // Bursts and pauses, so that the idler waits between them.
    for (std::size_t done = 0; done < data.size();) {
      const std::size_t n = std::min<std::size_t>(1 + done % 5000, data.size() - done);
      if (write(pair.theirs, data.data() + done, n) != ssize_t(n)) break;
      done += n;
      if (done % 7 == 0) std::this_thread::sleep_for(50us);
    }
  });
  TickSource& host = HostTickSource();
  std::vector<uint8_t> got(data.size());
  std::size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (have < got.size() && std::chrono::steady_clock::now() < deadline) {
    uint8_t errors = 0;
    const std::size_t n = line->Read(got.data() + have, got.size() - have, errors);
    have += n;
    if (n == 0) host.IdleUntilWakeOrTick();
  }
  far.join();
  got.resize(have);
  EXPECT_EQ(Fnv1a(got), Fnv1a(data));
  EXPECT_GT(listener.on_idler.load(), 0);

  close(pair.theirs);
  pair.theirs = -1;
  const auto dropped = std::chrono::steady_clock::now() + 10s;
  while ((line->Signals() & line_signal::kDcd) && std::chrono::steady_clock::now() < dropped) {
    host.IdleUntilWakeOrTick();
  }
  EXPECT_EQ(line->Signals() & line_signal::kDcd, 0);
}

// Takes everything from the first "/dev/" to the end, so the path has to be the last part of the
// description. Returns an empty string when there is no path, which callers must check before
// opening it.
std::string SlavePathOf(const HostLine& line) {
  const std::string d = line.Describe();
  const std::size_t at = d.find("/dev/");
  return at == std::string::npos ? "" : d.substr(at);
}

TEST(PtyLine, MovesEveryByteValueAndSurvivesPeersComingAndGoing) {
  RecordingListener listener;  // outlives the line
  std::string error;
  auto line = OpenHostLine("pty", error);
  ASSERT_TRUE(line) << error;
  line->SetListener(&listener);
  const std::string slave = SlavePathOf(*line);
  ASSERT_FALSE(slave.empty()) << line->Describe();
  // Carrier is up although no program has opened the slave yet: a pty line does not use it to show
  // whether a peer is there.
  EXPECT_EQ(line->Signals(), line_signal::kCts | line_signal::kDsr | line_signal::kDcd);

  // The second round opens the same slave again. When the last slave descriptor closes, Linux
  // reports a hang-up on the master, and the line has to go on working after that. A short
  // transfer is enough to prove it.
  for (int session = 0; session < 2; ++session) {
    // O_NOCTTY keeps the slave from becoming the test's controlling terminal.
    const int peer = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(peer, 0) << slave;
    ExpectBothWays(*line, listener, peer, session == 0 ? k4M : 64 * 1024);
    close(peer);
    // A wrongly dropped carrier would show up a little after the close, so the line gets time to
    // notice that the peer has gone.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(line->Signals() & line_signal::kDcd, line_signal::kDcd) << "session " << session;
  }
  // Asking for no particular delta makes this return without waiting. Nothing has taken deltas
  // earlier, so the result covers both sessions.
  EXPECT_EQ(listener.TakeDeltas(), 0) << "no hang-up between peers";
}

// Output that went out of date (a ZMODEM sender told to go back) is dropped
// from the line's queue and from the pty's own, so the far end sees the new
// output soon instead of after everything queued before it.
// A "pty" line heard by `listener`, and `peer`, a program's descriptor on
// its slave (non-blocking).
std::unique_ptr<HostLine> PtyLineWithPeer(RecordingListener& listener, int& peer) {
  std::string error;
  auto line = OpenHostLine("pty", error);
  EXPECT_TRUE(line) << error;
  if (!line) return nullptr;
  line->SetListener(&listener);
  peer = open(SlavePathOf(*line).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  EXPECT_GE(peer, 0);
  return peer >= 0 ? std::move(line) : nullptr;
}

// Writes up to `bytes` with nobody reading, a little at a time as the queue
// takes it; how much it took.
std::size_t QueueUnread(HostLine& line, std::size_t bytes, int rounds) {
  const std::vector<uint8_t> old(bytes, 'o');
  std::size_t queued = 0;
  for (int i = 0; i < rounds && queued < old.size(); ++i) {
    queued += line.Write(old.data() + queued, old.size() - queued);
    line.EndOutputRun();
    std::this_thread::sleep_for(5ms);
  }
  return queued;
}

TEST(PtyLine, DiscardedOutputNeverReachesThePeer) {
  RecordingListener listener;
  int peer = -1;
  auto line = PtyLineWithPeer(listener, peer);
  ASSERT_TRUE(line);
  // Far more than the kernel holds, with nobody reading.
  ASSERT_GT(QueueUnread(*line, 512 * 1024, 200), 256u * 1024) << "the queue took what it holds";
  line->DiscardOutput();
  EXPECT_EQ(line->TxQueued(), 0u);
  const std::string fresh = "NEW";
  ASSERT_EQ(line->Write(reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size()), fresh.size());
  line->EndOutputRun();
  std::string got;
  for (int i = 0; i < 400 && (got.size() < fresh.size() || got.compare(got.size() - 3, 3, fresh) != 0); ++i) {
    char buf[65536];
    const ssize_t n = read(peer, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(got.size(), fresh.size());
  EXPECT_EQ(got.substr(got.size() - 3), fresh);
  // The terminal's line discipline keeps what it already took in (4 KB).
  EXPECT_LE(got.size(), 8u * 1024) << "old output that still arrived";
  close(peer);
}

// A pty whose far end reads nothing is full; the flush makes room but the
// kernel wakes no writer waiting for it. Output queued after the discard
// must still go down at once, not when the far end next reads.
TEST(PtyLine, OutputAfterADiscardGoesDownWhileTheFarEndReadsNothing) {
  RecordingListener listener;
  int peer = -1;
  auto line = PtyLineWithPeer(listener, peer);
  ASSERT_TRUE(line);
  QueueUnread(*line, 64 * 1024, 100);
  ASSERT_GT(line->TxQueued(), 0u) << "the pty is full";
  line->DiscardOutput();
  const std::string fresh = "NEW";
  ASSERT_EQ(line->Write(reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size()), fresh.size());
  line->EndOutputRun();
  for (int i = 0; i < 400 && line->TxQueued() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(line->TxQueued(), 0u) << "the new output waits for the far end to read";
  close(peer);
}

// The slave's settings belong to the program that opened it. The peer picks unusual ones, the line
// is then given different ones, and the peer's must read back unchanged.
TEST(PtyLine, LeavesThePeersTerminalSettingsAlone) {
  std::string error;
  auto line = OpenHostLine("pty", error);
  ASSERT_TRUE(line) << error;
  const int peer = open(SlavePathOf(*line).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(peer, 0);
  termios2 mine{};
  ASSERT_EQ(ioctl(peer, TCGETS2, &mine), 0);
  EXPECT_EQ(mine.c_lflag & (ICANON | ECHO | ISIG), 0u) << "slave starts raw";
  // BOTHER tells the kernel to take the rate as a plain number from c_ospeed and c_ispeed instead
  // of from a coded constant. The old rate bits are cleared first so that they do not mix with it.
  mine.c_cflag = (mine.c_cflag & ~CBAUD) | BOTHER | CSTOPB | PARODD;
  mine.c_ospeed = mine.c_ispeed = 4800;
  mine.c_lflag |= ECHO;
  ASSERT_EQ(ioctl(peer, TCSETS2, &mine), 0);
  // Reads back what the kernel really stored, because a pty does not keep every flag as given. The
  // comparison below then sees later changes only.
  ASSERT_EQ(ioctl(peer, TCGETS2, &mine), 0);

  // These values disagree with the peer's on purpose: 115200 against 4800 baud and one stop bit
  // against two. Any that leaked through would be visible.
  line->Configure({.baud = 115200, .data_bits = 8, .parity = 0, .stop_bits = 1});
  line->SetControlLines(false, true);
  line->SetBreak(true);
  line->SetBreak(false);

  termios2 after{};
  ASSERT_EQ(ioctl(peer, TCGETS2, &after), 0);
  EXPECT_EQ(after.c_cflag, mine.c_cflag);
  EXPECT_EQ(after.c_lflag, mine.c_lflag);
  EXPECT_EQ(after.c_ospeed, 4800u);
  close(peer);
}

// A pty pair made by the test: the slave plays the serial device, the master
// is the wire, looked at but never configured.
struct FakeDevice {
  // Must stay declared before `master`: members are initialized in this order, and OpenPtyMaster
  // assigns to `path` while `master` is being initialized.
  std::string path;
  int master = -1;
  FakeDevice() : master(testing::OpenPtyMaster(path)) { EXPECT_GE(master, 0); }
  ~FakeDevice() { close(master); }
  termios2 Termios() const {
    termios2 t{};
    EXPECT_EQ(ioctl(master, TCGETS2, &t), 0);  // reads the slave's settings
    return t;
  }
};

// One setting as the line takes it, with the termios2 bits it should turn into.
struct FramingCase {
  LineSettings settings;
  tcflag_t size;
  tcflag_t parity;  // PARENB, PARODD, CMSPAR bits
  bool two_stop;
};
// The settings read baud, data bits, parity, stop bits. Parity 1 is odd and 2 is even, so {9600,
// 7, 2, 2} expects CS7, PARENB without PARODD, and CSTOPB. Rates such as 31250 and 1843200 have no
// constant in Linux and can be set by number only.
const FramingCase kFramingCases[] = {
    {{115200, 8, 0, 1}, CS8, 0, false},
    {{1200, 7, 1, 1}, CS7, PARENB | PARODD, false},
    {{9600, 7, 2, 2}, CS7, PARENB, true},
    {{300, 8, 3, 1}, CS8, PARENB | PARODD | CMSPAR, false},  // mark
    {{31250, 5, 4, 2}, CS5, PARENB | CMSPAR, true},          // space
    {{1843200, 6, 0, 1}, CS6, 0, false},
};

// The flags that must hold at any rate and framing for bytes to pass unaltered.
void ExpectRawSerial(const termios2& t) {
  // CLOCAL makes the kernel ignore the modem lines, so a missing carrier does not block or end the
  // connection; CREAD turns the receiver on.
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  // These flags would change, swallow or react to input: ISTRIP cuts the eighth bit, IXON eats the
  // flow-control characters, and IGNBRK, BRKINT and IGNPAR would keep breaks or bad characters
  // from arriving as marks.
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ISTRIP | ICRNL | INLCR | IGNCR | IGNBRK | BRKINT | IGNPAR), 0u);
  // With PARMRK the kernel puts 0xFF 0x00 before a bad character and sends a real 0xFF twice,
  // which is how line errors reach the reader inside the byte stream.
  EXPECT_EQ(t.c_iflag & PARMRK, tcflag_t(PARMRK));
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

TEST(SerialTermios, RatesWithACodeOfTheirOwnUseItAndTheRestBother) {
  EXPECT_EQ(RateCode(115200), tcflag_t(B115200));
  EXPECT_EQ(RateCode(230400), tcflag_t(B230400));
  EXPECT_EQ(RateCode(921600), tcflag_t(B921600));
  EXPECT_EQ(RateCode(3000000), tcflag_t(B3000000));
  EXPECT_EQ(RateCode(250000), tcflag_t(BOTHER));
  EXPECT_EQ(RateCode(31250), tcflag_t(BOTHER));
}

TEST(SerialTermios, MapsRateAndFramingOntoTermios2) {
  for (const FramingCase& c : kFramingCases) {
    SCOPED_TRACE(c.settings.baud);
    termios2 t{};
    t.c_cflag = B9600 | CS8 | CRTSCTS | PARENB | CSTOPB | HUPCL;
    t.c_iflag = IXON | IXOFF | ICRNL | ISTRIP;
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_oflag = OPOST | ONLCR;
    MakeRawSerial(t);
    ApplyLineSettings(t, c.settings);
    EXPECT_EQ(t.c_cflag & CBAUD, RateCode(c.settings.baud));
    EXPECT_EQ(t.c_ospeed, speed_t(c.settings.baud));
    EXPECT_EQ(t.c_ispeed, speed_t(c.settings.baud));
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ(t.c_cflag & HUPCL, tcflag_t(HUPCL)) << "closing still hangs up a modem";
    ExpectRawSerial(t);
  }
}

TEST(SerialDeviceLine, SetsTheDeviceWithoutTouchingTheWire) {
  FakeDevice device;
  std::string error;
  auto line = OpenHostLine(device.path, error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->Describe(), device.path);
  for (const FramingCase& c : kFramingCases) {
    line->Configure(c.settings);
    SCOPED_TRACE(c.settings.baud);
    // A pty keeps everything but the character size and PARENB, which it
    // forces to CS8 without parity.
    const termios2 t = device.Termios();
    EXPECT_EQ(t.c_cflag & CBAUD, RateCode(c.settings.baud));
    EXPECT_EQ(t.c_ospeed, speed_t(c.settings.baud));
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parity & (PARODD | CMSPAR));
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    ExpectRawSerial(t);
  }
}

TEST(SerialDeviceLine, IsEightBitCleanThroughTheMarks) {
  RecordingListener listener;  // outlives the line
  // Declared before the line, so the master is closed after the line is destroyed.
  FakeDevice device;
  std::string error;
  auto line = OpenHostLine(device.path, error);
  ASSERT_TRUE(line) << error;
  line->Configure({.baud = 115200, .data_bits = 8, .parity = 0, .stop_bits = 1});
  line->SetListener(&listener);
  // Every value, 0xFF 0x00 pairs included, which the kernel sends doubled.
  std::vector<uint8_t> tricky;
  // Adds 5 bytes 2000 times, 10,000 in all, with `i` wrapping at 256. Together with the 262,144
  // random bytes below, 272,144 go each way.
  for (int i = 0; i < 2000; ++i) tricky.insert(tricky.end(), {0xFF, 0x00, uint8_t(i), 0xFF, 0xFF});
  auto data = RandomBytes(256 * 1024, 5);
  data.insert(data.begin(), tricky.begin(), tricky.end());
  // The master end both sends and receives. Only what it sends passes through the slave's input
  // marking; what the line writes must come out with no doubling.
  FarEnd wire(device.master, data, data.size());
  const auto got = Exchange(*line, listener, data, data.size());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(Fnv1a(got), Fnv1a(data));
  const auto wire_got = wire.Received();
  EXPECT_EQ(Fnv1a(wire_got), Fnv1a(data));
  EXPECT_EQ(line->Signals() & (line_signal::kCts | line_signal::kDsr), line_signal::kCts | line_signal::kDsr)
      << "a device without modem lines reports CTS and DSR";
}

TEST(SerialDeviceLine, RefusesWhatItCannotOpenAndSaysWhy) {
  FakeDevice device;
  std::string error;
  // `first` stays open throughout, which is what makes the second open of the same device fail.
  auto first = OpenHostLine(device.path, error);
  ASSERT_TRUE(first) << error;
  auto second = OpenHostLine(device.path, error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find(device.path), std::string::npos) << error;
  EXPECT_NE(error.find("busy"), std::string::npos) << error;

  EXPECT_FALSE(OpenHostLine("/dev/talvern-no-such-port", error));
  EXPECT_EQ(error, "/dev/talvern-no-such-port: No such file or directory");
  // This path can be opened, so the refusal has to come from finding that it is no terminal,
  // unlike the missing file above.
  EXPECT_FALSE(OpenHostLine("/dev/null", error));
  EXPECT_EQ(error, "/dev/null: not a serial device");
}

TEST(HostLineNames, ModemAndLoopbackNamesReachTheirLines) {
  std::string error;
  // The refusal has to be checked before the install: InstallVirtualModemLine takes no arguments,
  // yet OpenHostLine knows the name from then on.
  EXPECT_FALSE(OpenHostLine("modem", error));
  EXPECT_NE(error.find("no virtual modem"), std::string::npos) << error;
  InstallVirtualModemLine();
  auto modem = OpenHostLine("modem", error);
  ASSERT_TRUE(modem) << error;
  auto listening = OpenHostLine("modem,listen=0", error);
  ASSERT_TRUE(listening) << error;
  auto loopback = OpenHostLine("loopback", error);
  ASSERT_TRUE(loopback) << error;
  EXPECT_EQ(loopback->Describe(), "loopback");
}

TEST(HostLineNames, BadNamesGiveTheReason) {
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"tcp:nohostport", "expected tcp:HOST:PORT"},
      {"tcp:localhost:99999", "expected tcp:HOST:PORT"},
      {"listen:1.2.3.4:x", "expected listen:[ADDR:]PORT"},
      {"exec:", "no command"},
      {"fd:abc", "expected fd:NUMBER"},
      {"COM9", "unknown line"},
      {"modem,bogus", "modem"},
  };
  // A fresh string per case keeps the reason of an earlier failure from satisfying a later check.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(OpenHostLine(c.name, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

int ConnectTo(const std::string& description) {
  // "listen 127.0.0.1:PORT"
  const int port = std::stoi(description.substr(description.rfind(':') + 1));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << description;
  return fd;
}

TEST(ListenLine, CarrierFollowsEachCallerInTurn) {
  RecordingListener listener;  // outlives the line
  std::string error;
  auto line = OpenHostLine("listen:0", error);
  ASSERT_TRUE(line) << error;
  ASSERT_EQ(line->Describe().rfind("listen 127.0.0.1:", 0), 0u) << line->Describe();
  line->SetListener(&listener);
  EXPECT_EQ(line->Signals() & line_signal::kDcd, 0);

  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const int peer = ConnectTo(line->Describe());
    ASSERT_TRUE(listener.WaitSignals(*line, line_signal::kDcd, line_signal::kDcd));
    EXPECT_EQ(listener.TakeDeltas(kDcdDelta), kDcdDelta);
    EXPECT_EQ(line->EndReason(), "");
    EXPECT_FALSE(line->FarEndEnded());
    ExpectBothWays(*line, listener, peer, call == 0 ? k4M : 4096);
    close(peer);
    ASSERT_TRUE(listener.WaitSignals(*line, line_signal::kDcd, 0));
    EXPECT_EQ(listener.TakeDeltas(kDcdDelta), kDcdDelta);
    EXPECT_EQ(line->EndReason(), "the caller left; waiting for the next");
    // The next caller may yet come: a transfer started now waits for one.
    EXPECT_FALSE(line->FarEndEnded());
  }
}

// A listening socket on the loopback interface and the tcp: line to it.
struct LoopbackServer {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string line_name;
  LoopbackServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    line_name = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
};

TEST(TcpLine, ConnectsAndDropsCarrierWhenThePeerLeaves) {
  RecordingListener listener;  // outlives the line
  LoopbackServer loopback;
  const int server = loopback.fd;
  const std::string name = loopback.line_name;

  std::string error;
  auto line = OpenHostLine(name, error);
  ASSERT_TRUE(line) << error;
  line->SetListener(&listener);
  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(line->Signals() & line_signal::kDcd, line_signal::kDcd);
  EXPECT_EQ(line->EndReason(), "");
  EXPECT_FALSE(line->FarEndEnded());
  ExpectBothWays(*line, listener, peer, 256 * 1024);
  close(peer);
  ASSERT_TRUE(listener.WaitSignals(*line, line_signal::kDcd, 0));
  EXPECT_EQ(listener.TakeDeltas(kDcdDelta), kDcdDelta);
  EXPECT_EQ(line->EndReason(), "connection closed");
  EXPECT_TRUE(line->FarEndEnded());
  close(server);

  EXPECT_FALSE(OpenHostLine(name, error)) << "nobody listens any more";
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
}


// Writes `n` bytes on `line` and waits until its own queue has handed them
// to the host.
void HandOver(HostLine& line, std::size_t n) {
  const std::vector<uint8_t> bytes(n, 'q');
  std::size_t queued = 0;
  for (int i = 0; i < 2000 && queued < n; ++i) {
    queued += line.Write(bytes.data() + queued, n - queued);
    line.EndOutputRun();
    if (queued < n) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(queued, n);
  for (int i = 0; i < 2000 && line.TxQueued() > 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(line.TxQueued(), 0u);
}

// Reads what `fd` has until it has had `n` bytes.
void ReadAll(int fd, std::size_t n) {
  std::vector<char> buf(65536);
  std::size_t got = 0;
  for (int i = 0; i < 10000 && got < n; ++i) {
    const ssize_t r = read(fd, buf.data(), buf.size());
    if (r > 0) got += static_cast<std::size_t>(r);
    if (r <= 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, n);
}

// What the host took but its far end has not yet: the line may not be
// closed on it before it has gone.
TEST(HostUnsent, CountsWhatTheFarEndHasNotTakenOnEachKindOfLine) {
  constexpr std::size_t kSmall = 3000;
  {
    SCOPED_TRACE("pty: the program on the slave has not read it");
    RecordingListener listener;
    int peer = -1;
    auto line = PtyLineWithPeer(listener, peer);
    ASSERT_TRUE(line);
    termios2 raw{};
    ASSERT_EQ(ioctl(peer, TCGETS2, &raw), 0);
    raw.c_lflag &= ~(ICANON | ECHO);
    ASSERT_EQ(ioctl(peer, TCSETS2, &raw), 0);
    HandOver(*line, kSmall);
    // The pty hands the bytes on to the slave's queue a moment later.
    for (int i = 0; i < 1000 && line->FarUnread().value_or(0) < kSmall; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(line->FarUnread().value_or(0), kSmall);
    ReadAll(peer, kSmall);
    EXPECT_EQ(line->FarUnread().value_or(99), 0u);
    close(peer);
  }
  {
    SCOPED_TRACE("socket pair: the far end has not read it");
    RecordingListener listener;
    SocketPair pair;
    auto line = LineOn(pair, listener);
    ASSERT_TRUE(line);
    HandOver(*line, kSmall);
    EXPECT_GT(line->HostUnsent(), 0u);
    ReadAll(pair.theirs, kSmall);
    EXPECT_EQ(line->HostUnsent(), 0u);
  }
  {
    SCOPED_TRACE("tcp: more than the far end's window, unacknowledged");
    RecordingListener listener;
    LoopbackServer server;
    std::string error;
    auto line = OpenHostLine(server.line_name, error);
    ASSERT_TRUE(line) << error;
    line->SetListener(&listener);
    const int peer = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Far more than the far end's window holds, unread.
    constexpr std::size_t sent = 64 * 1024;
    HandOver(*line, sent);
    std::this_thread::sleep_for(20ms);
    EXPECT_GT(line->HostUnsent(), 0u);
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    ReadAll(peer, sent);
    for (int i = 0; i < 1000 && line->HostUnsent() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(line->HostUnsent(), 0u);
    close(peer);
    close(server.fd);
  }
}

}  // namespace
}  // namespace talvern::platform
