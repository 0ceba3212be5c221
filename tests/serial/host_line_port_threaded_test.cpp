// The port object on real host lines: a socket pair, a pty and TCP, with
// the interrupt service on the dispatcher thread and the line's own pump.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/support/bios_ticks.h"
#include "platform/lines/host_line.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/io_bus.h"
#include "platform/lines/line_exchange.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/uart16550.h"
#include "serial/port_registry.h"
#include "serial/uart_comm_port.h"
#include "serial/uart_driver.h"

namespace talvern {
namespace {

using platform::testing::FarEnd;
using platform::testing::Fnv1a;
using platform::testing::RandomBytes;
using namespace std::chrono_literals;

constexpr uint16_t kCom1 = 0x3F8;
// Every byte crosses the register model one access at a time, which is slow
// under ThreadSanitizer: move less there.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kTotal = 256u << 10;
#else
constexpr std::size_t kTotal = 4u << 20;
#endif

// Puts a host line behind a UART model at COM1 and opens a port on it. Open builds the chain and
// the destructor takes it down, so a test that stops at a failed assertion still cleans up.
class HostLinePortTest : public ::testing::Test {
 protected:
  // The order is the reverse of Open. The port goes while the model still answers its registers,
  // the dispatcher stops before the model is deleted so that no interrupt service can reach it,
  // and the I/O range is unmapped before its target disappears.
  ~HostLinePortTest() override {
    port_.reset();
    platform::StopInterruptDispatcher();
    CloseAllOpenPorts();
    platform::MapIoPorts(kCom1, 8, nullptr);
    model_.reset();
    platform::ResetInterruptControllers();
  }

  // COM1 on `line`, 115200 8N1, FIFO on.
  void Open(std::unique_ptr<platform::HostLine> line, uint16_t in_size = 16384, uint16_t out_size = 8192) {
    ASSERT_TRUE(line);
    // Ownership moves into the model below; this plain pointer is only for looking at the line
    // while the model lives.
    line_ = line.get();
    uart::InitUartDriver();
    platform::ResetInterruptControllers(0xFF, 0xFF);
    model_ = std::make_unique<platform::Uart16550>(platform::UartModelKind::k16550A, 4, std::move(line));
    // The registers must answer before the port is opened, since opening fails where no UART is
    // found.
    platform::MapIoPorts(kCom1, 8, model_.get());
    platform::StartInterruptDispatcher();
    port_ = OpenUartPort(0, 115200, parity::kNone, 8, 1, in_size, out_size, DefaultPortOptions);
    ASSERT_NE(port_, nullptr) << LastStatus;
    uart::SetUartFifo(kCom1, true, 14);
  }

  // Sends `out` and takes `in_size` bytes through the port's direct block
  // calls, releasing the processor whenever neither side can move.
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& out, std::size_t in_size) {
    std::vector<uint8_t> in(in_size);
    std::size_t sent = 0, got = 0;
    // A stalled transfer ends here with a short result, which the callers' size checks report,
    // instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + 100s;
    while ((sent < out.size() || got < in_size) && std::chrono::steady_clock::now() < deadline) {
      bool progress = false;
      if (sent < out.size()) {
        uint16_t written = 0;
        // The block calls count in 16 bits, so a remainder above 65535 has to be cut; 60000 stays
        // below that. The ring usually takes less, and `written` says how far to advance.
        port_->WriteBlockDirect(out.data() + sent, uint16_t(std::min<std::size_t>(60000, out.size() - sent)),
                                written);
        sent += written;
        progress |= written > 0;
      }
      // An empty ring is skipped because a direct read that takes nothing ends with an error
      // status.
      if (got < in_size && port_->HasInput()) {
        uint16_t received = 0;
        port_->ReadBlockDirect(in.data() + got, uint16_t(std::min<std::size_t>(60000, in_size - got)), received,
                               CharSet{});
        got += received;
        progress |= received > 0;
      }
      if (!progress) platform::ReleaseTimeSlice();
    }
    in.resize(got);
    return in;
  }

  // As the terminal runs it: RTS/CTS flow control on, so a far end faster
  // than the reader is held back instead of overrunning the input buffer.
  void ExpectBothWays(int far_fd) {
    // In the 16384-byte input ring the far end is stopped at 12288 and released at 4096. The 4096
    // bytes above the stop mark take what is still on its way when RTS drops.
    port_->EnableHardwareFlow(12288, 4096, hw_flow::kRxFlowByRts | hw_flow::kTxFlowByCts);
    ASSERT_EQ(LastStatus, 0);
    // The two directions carry different data, so bytes echoed back or crossed over would change
    // the hashes.
    const auto to_far = RandomBytes(kTotal, 21);
    const auto from_far = RandomBytes(kTotal, 22);
    // The far end has to send and receive while Exchange runs: the totals are far larger than the
    // rings, so neither direction could finish before the other side moves.
    FarEnd far(far_fd, from_far, kTotal);
    const auto got = Exchange(to_far, kTotal);
    const auto far_got = far.Received();
    // The size is checked apart from the hash, which tells lost bytes from altered ones.
    EXPECT_EQ(got.size(), kTotal);
    EXPECT_EQ(Fnv1a(got), Fnv1a(from_far)) << "the port received other bytes";
    EXPECT_EQ(far_got.size(), kTotal);
    EXPECT_EQ(Fnv1a(far_got), Fnv1a(to_far)) << "the far end received other bytes";
    // Neither the input ring nor the UART's receiver may have overrun; either would mean RTS
    // dropped too late.
    EXPECT_EQ(port_->Record->InOverflows, 0);
    EXPECT_EQ(port_->LineStatusBits() & line_status::kOverrun, 0);
  }

  platform::HostLine* line_ = nullptr;
  std::unique_ptr<platform::Uart16550> model_;
  std::unique_ptr<UartCommPort> port_;
};

TEST_F(HostLinePortTest, EveryByteValueBothWaysThroughASocketPair) {
  // One end becomes the line and the other plays the remote. The test closes only the end it kept.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string error;
  Open(platform::MakeDescriptorLine(fds[0], "socket pair", error));
  ExpectBothWays(fds[1]);
  close(fds[1]);
}

TEST_F(HostLinePortTest, EveryByteValueBothWaysThroughAPty) {
  std::string error;
  auto line = platform::OpenHostLine("pty", error);
  ASSERT_TRUE(line) << error;
  const std::string d = line->Describe();
  // The description holds the peer's device path, cut out from "/dev/" on. O_NOCTTY keeps the pty
  // from becoming the controlling terminal of the test process.
  const int peer = open(d.substr(d.find("/dev/")).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(peer, 0) << d;
  Open(std::move(line));
  ExpectBothWays(peer);
  close(peer);
}

TEST_F(HostLinePortTest, RtsDropHoldsTheFarEndBackAndReleaseLetsItFinish) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string error;
  Open(platform::MakeDescriptorLine(fds[0], "socket pair", error), 4096, 2048);
  // The stop mark of 3072 leaves 1024 bytes free in the 4096-byte ring. Only the receive direction
  // is controlled, as this test sends nothing through the port.
  port_->EnableHardwareFlow(3072, 1024, hw_flow::kRxFlowByRts);
  ASSERT_EQ(LastStatus, 0);
  const auto data = RandomBytes(2u << 20, 23);
  FarEnd far(fds[1], data, 0);

  // Nobody reads: the driver drops RTS at the full mark, the UART stops
  // taking bytes from the line, and the far end is held back, not dropped.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (port_->HardwareFlowStatus() != flow_status::kRemoteStopped && std::chrono::steady_clock::now() < deadline)
    platform::ReleaseTimeSlice();
  ASSERT_EQ(port_->HardwareFlowStatus(), flow_status::kRemoteStopped);
  EXPECT_EQ(port_->ModemControlBits() & modem_control::kRts, 0);
  // Gives bytes that ignore the stop time to arrive, so the checks below would see them.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(port_->InputCount(), 4096);
  EXPECT_EQ(port_->Record->InOverflows, 0);
  // Bytes that left the socket are in the ring or in the line's own queue. A line that kept
  // pumping while RTS is low would bring this sum up to the full 2 MiB.
  EXPECT_LT(port_->InputCount() + line_->RxAvailable(), data.size()) << "the far end was not held back";

  // Reading releases RTS and everything arrives.
  const auto got = Exchange({}, data.size());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(Fnv1a(got), Fnv1a(data));
  // The ring is empty now, below the resume mark of 1024, so RTS must be up again.
  EXPECT_NE(port_->ModemControlBits() & modem_control::kRts, 0);
  EXPECT_EQ(port_->HardwareFlowStatus(), flow_status::kFlowing);
  EXPECT_EQ(port_->Record->InOverflows, 0);
  close(fds[1]);
}

int Connect(const std::string& description) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // "listen:0" lets the system choose a free port, so the number has to be read from behind the
  // last colon of the description.
  a.sin_port = htons(uint16_t(std::stoi(description.substr(description.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT is used because ASSERT works only in functions that return void.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST_F(HostLinePortTest, CarrierAndItsDeltaFollowTcpCallers) {
  std::string error;
  auto line = platform::OpenHostLine("listen:0", error);
  ASSERT_TRUE(line) << error;
  const std::string where = line->Describe();
  Open(std::move(line));
  EXPECT_FALSE(port_->CarrierPresent());
  port_->ModemStatusBits(0xF0);  // clear the deltas, keep the lines

  // A carrier change passes through other threads before the port sees it, so it is polled for up
  // to 10 seconds. The last line reads the state once more, so a change just before the deadline
  // still counts.
  auto wait_carrier = [&](bool up) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (port_->CarrierPresent() != up && std::chrono::steady_clock::now() < deadline)
      platform::ReleaseTimeSlice();
    return port_->CarrierPresent() == up;
  };
  // The second round shows that the line takes a new caller after the first has hung up.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const int peer = Connect(where);
    ASSERT_TRUE(wait_carrier(true));
    // Mask 0xF0 returns the delta and then clears it, so the check after the hangup can only see
    // the new change.
    EXPECT_NE(port_->ModemStatusBits(0xF0) & modem_status::kDeltaDcd, 0);
    ASSERT_EQ(write(peer, "ring", 4), 4);
    uint8_t c = 0;
    port_->ReadCharWait(c, 36);
    EXPECT_EQ(LastStatus, 0);
    EXPECT_EQ(c, 'r');
    close(peer);
    ASSERT_TRUE(wait_carrier(false));
    EXPECT_NE(port_->ModemStatusBits(0xF0) & modem_status::kDeltaDcd, 0);
    // Drops the unread "ing", or the second call's read would find an 'i' instead of its own 'r'.
    port_->ClearInput();
  }
}

}  // namespace
}  // namespace talvern
