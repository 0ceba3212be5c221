// End to end: the Hayes modem object on a UART port at COM1 whose far side
// is the virtual modem, dialling a loopback echo server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "modem/hayes_dialer.h"
#include "testing/echo_server.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/pc_serial_ports.h"
#include "platform/vmodem/virtual_modem.h"
#include "serial/uart_comm_port.h"
#include "testing/manual_modem_clock.h"

namespace talvern {
namespace {

using namespace std::chrono_literals;

using testing::EchoServer;

// Gives the number of a loopback port on which nobody listens. sin_port stays 0, so bind lets the
// system choose a free port; the choice has to be read back before the socket is closed.
std::string ClosedNumber() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class HayesOnUart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    platform::VirtualModemOptions options;
    // Guard times pass only when a test advances this clock, not with real time.
    options.clock = clock_;
    auto line = platform::OpenVirtualModem(options, error);
    ASSERT_NE(line, nullptr) << error;
    // The line is attached and the dispatcher running before the port opens on it; TearDown closes
    // the port before it stops either.
    platform::AttachComLine(0, std::move(line));
    platform::StartInterruptDispatcher();
    port_ = OpenUartPort(0, 9600, parity::kNone, 8, 1, 4096, 2048, DefaultPortOptions);
    ASSERT_NE(port_, nullptr) << LastStatus;
    modem_ = std::make_unique<HayesDialer>(port_.get());
    modem_->RunCommand("ATS12=10\r");  // a 0.2 s guard time keeps it short
    ASSERT_EQ(LastStatus, 0);
  }
  void TearDown() override {
    // The modem holds a bare pointer to the port, so it goes first.
    modem_.reset();
    port_.reset();
    platform::StopInterruptDispatcher();
    platform::ResetComPorts();
  }

  // Carrier changes come from other threads, so this polls in real time: 500 tries 10 ms apart,
  // about five seconds, before it gives up.
  bool WaitCarrier(bool on) {
    for (int i = 0; i < 500; ++i) {
      if (port_->CarrierPresent() == on) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<testing::ManualModemClock> clock_ = std::make_shared<testing::ManualModemClock>();
  std::unique_ptr<UartCommPort> port_;
  std::unique_ptr<HayesDialer> modem_;
};

TEST_F(HayesOnUart, DialsEchoesEveryByteValueEscapesAndHangsUp) {
  EchoServer server;
  EXPECT_FALSE(port_->CarrierPresent());
  modem_->DialNumber(server.number());
  ASSERT_EQ(LastStatus, 9941);
  // 9600 is the rate SetUp opened the port with.
  EXPECT_EQ(modem_->ConnectSpeed(), 9600);  // the line's rate
  EXPECT_TRUE(WaitCarrier(true));

  uint8_t all[256];
  // The block holds a single '+' among the other values, which must pass as data and not start an
  // escape.
  for (int v = 0; v < 256; ++v) all[v] = static_cast<uint8_t>(v);
  uint16_t written = 0;
  port_->WriteBlock(all, 256, written);
  ASSERT_EQ(written, 256);
  uint8_t back[256] = {};
  int got = 0;
  for (; got < 256; ++got) {
    port_->ReadCharWait(back[got], 182);
    // Stopping at the first failed read leaves in `got` how many bytes made it back, so a lost
    // byte shows up as a count below 256.
    if (LastStatus != 0) break;
  }
  ASSERT_EQ(got, 256) << "status " << LastStatus;
  EXPECT_EQ(std::memcmp(all, back, 256), 0);

  clock_->Advance(300ms);  // the guard time before
  // The echoed "+++" arrives ahead of the modem's OK. Waiting at once would take it for the
  // result, so the command only sends, the loop reads off the three characters, and AwaitResult
  // then finds the OK.
  modem_->WaitForResult = false;
  modem_->IssueCommand(21, -1);
  modem_->WaitForResult = true;
  for (int i = 0; i < 3; ++i) {  // the echo server returns the escape itself
    uint8_t c = 0;
    port_->ReadCharWait(c, 36);
    EXPECT_EQ(c, '+');
  }
  clock_->Advance(300ms);  // and after
  modem_->AwaitResult(modem_->ShortWait);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(modem_->LastReply.view(), "OK");
  EXPECT_TRUE(port_->CarrierPresent());  // still connected, in command mode

  // Works only from command mode, which the escape has just reached; on a connected line "ATH"
  // would travel to the echo server as data.
  modem_->HangUp(-1, false);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(modem_->ConnectSpeed(), 0);
  EXPECT_TRUE(WaitCarrier(false));
}

TEST_F(HayesOnUart, ClosedPortIsBusy) {
  modem_->DialNumber(ClosedNumber());
  // A refused connection comes back as BUSY.
  EXPECT_EQ(LastStatus, 19945);
  EXPECT_FALSE(port_->CarrierPresent());
}

TEST_F(HayesOnUart, PeerClosingDropsCarrier) {
  EchoServer server;
  modem_->DialNumber(server.number());
  ASSERT_EQ(LastStatus, 9941);
  EXPECT_TRUE(WaitCarrier(true));
  server.CloseClient();
  EXPECT_TRUE(WaitCarrier(false));
  // No command was sent: the modem volunteers this result when the call ends, and AwaitResult
  // picks it up by itself.
  modem_->AwaitResult(modem_->ShortWait);
  EXPECT_EQ(LastStatus, 19943);  // NO CARRIER
}

TEST_F(HayesOnUart, DroppingDtrHangsUp) {
  EchoServer server;
  modem_->DialNumber(server.number());
  ASSERT_EQ(LastStatus, 9941);
  EXPECT_TRUE(WaitCarrier(true));
  // With true the call is ended by dropping DTR instead of by sending "ATH".
  modem_->HangUp(-1, true);
  EXPECT_TRUE(WaitCarrier(false));
  modem_->AwaitResult(modem_->ShortWait);
  EXPECT_EQ(LastStatus, 19943);  // NO CARRIER
  // DTR is raised again before the next command, and the pending NO CARRIER has been read by then,
  // so "AT" gets its own answer.
  port_->ChangeDtr(true);
  modem_->RunCommand("AT\r");
  EXPECT_EQ(LastStatus, 0);
}

}  // namespace
}  // namespace talvern
