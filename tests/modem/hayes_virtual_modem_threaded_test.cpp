// The Hayes modem object against the virtual modem, joined by a memory port:
// what the one words, the other must read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "modem/hayes_dialer.h"
#include "testing/echo_server.h"
#include "platform/vmodem/virtual_modem.h"
#include "testing/manual_modem_clock.h"
#include "testing/memory_port.h"

namespace talvern {
namespace {

using namespace std::chrono_literals;

using testing::EchoServer;

// Bytes written to the port go to the modem; what the modem sends and its
// carrier come back into the port.
class HayesOnVirtualModem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    platform::VirtualModemOptions options;
    options.clock = clock_;
    line_ = platform::OpenVirtualModem(options, error);
    ASSERT_NE(line_, nullptr) << error;
    // The line may take nothing for the moment; the byte is offered again until it is accepted, so
    // none is lost. The writing thread waits here meanwhile.
    port_.OnWrite([this](uint8_t c) {
      while (line_->Write(&c, 1) == 0) std::this_thread::sleep_for(1ms);
    });
    // Plays the part of the serial cable in the other direction: it copies the carrier and the
    // received bytes into the port while the test thread sits in the dialer's waits.
    pump_ = std::thread([this] {
      uint8_t buffer[1024];
      uint8_t errors;
      while (!stop_) {
        const uint8_t signals = line_->Signals();
        port_.SetModemStatus(signals);
        // Nothing received means a short nap instead of a busy loop.
        if (const std::size_t n = line_->Read(buffer, sizeof buffer, errors)) {
          port_.Feed(std::vector<uint8_t>(buffer, buffer + n));
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  void TearDown() override {
    // The pump uses line_ and port_, so it has to end before the members are destroyed, and
    // destroying a joinable std::thread would terminate the program. It is not joinable if SetUp
    // failed before starting it.
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }
  // Tries 500 times, 10 ms apart, so a change may take about five seconds to come through the
  // pump.
  bool WaitCarrier(bool on) {
    for (int i = 0; i < 500; ++i) {
      if (port_.CarrierPresent() == on) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<testing::ManualModemClock> clock_ = std::make_shared<testing::ManualModemClock>();
  testing::MemoryPort port_;
  std::unique_ptr<platform::HostLine> line_;
  HayesDialer modem_{&port_};
  std::thread pump_;
  std::atomic<bool> stop_{false};
};

TEST_F(HayesOnVirtualModem, DialsEscapesAndHangsUp) {
  EchoServer server;
  modem_.RunCommand("ATS12=10\r");  // a 0.2 s guard time
  EXPECT_EQ(LastStatus, 0);
  // No call has been made yet, so carrier must be off.
  EXPECT_TRUE(WaitCarrier(false));
  modem_.DialNumber("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(LastStatus, 9941);
  EXPECT_EQ(modem_.ConnectSpeed(), 2400);
  EXPECT_EQ(modem_.LastReply.view(), "CONNECT 2400");
  EXPECT_TRUE(WaitCarrier(true));

  // Register S12 counts in fiftieths of a second: 10 means 200 ms, and 300 ms of silence is enough
  // on either side of the escape.
  clock_->Advance(300ms);
  // The echo server sends the escape back before the modem's OK.
  modem_.WaitForResult = false;
  modem_.IssueCommand(21, -1);
  modem_.WaitForResult = true;
  // These three characters must be taken out first, or AwaitResult would meet them in place of the
  // OK.
  for (int i = 0; i < 3; ++i) {
    uint8_t c = 0;
    port_.ReadCharWait(c, 36);
    EXPECT_EQ(c, '+');
  }
  clock_->Advance(300ms);
  modem_.AwaitResult(modem_.ShortWait);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_EQ(modem_.LastReply.view(), "OK");
  modem_.HangUp(-1, false);
  EXPECT_EQ(LastStatus, 0);
  EXPECT_TRUE(WaitCarrier(false));
}

TEST_F(HayesOnVirtualModem, BusyAndLostCarrier) {
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // bind was given port 0, so the number the system chose is known only after this call, and it
  // must be read while the socket is open. Nothing listens there once it is closed, and the
  // refused call is reported as busy.
  socklen_t length = sizeof addr;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(closed);
  modem_.DialNumber("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  EXPECT_EQ(LastStatus, 19945);

  EchoServer server;
  // The failed call must leave the modem ready to dial again without a reset.
  modem_.DialNumber("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(LastStatus, 9941);
  EXPECT_TRUE(WaitCarrier(true));
  server.CloseClient();
  EXPECT_TRUE(WaitCarrier(false));
  // Reads the NO CARRIER that the modem sends unasked when the far side closes.
  modem_.AwaitResult(modem_.ShortWait);
  EXPECT_EQ(LastStatus, 19943);
}

TEST_F(HayesOnVirtualModem, EveryTableCommandGetsItsAnswer) {
  struct Case {
    uint16_t code;
    int16_t param;
    ErrorCode status;
  };
  // The settings here keep the modem answering in words: E1, V1 and Q0 leave echo, verbal results
  // and result codes on for the cases that follow. A parameter of -1 sends the bare command.
  const Case cases[] = {
      {5, 1, 0},      {14, 1, 0},  {10, 0, 0},  {15, 4, 0},  {17, -1, 0}, {13, -1, 0},
      {19, 1, 0},     {20, 2, 0},  {8, 1, 0},   {18, 2, 0},  {11, 7, 0},  {3, 1, 0},
      {6, 1, 0},      {7, 0, 0},   {16, -1, 0}, {9, -1, 19943},  // O without a call
      {1, -1, 19943},                                            // A without a ring
  };
  for (const Case& c : cases) {
    modem_.IssueCommand(c.code, c.param);
    EXPECT_EQ(LastStatus, c.status) << c.code;
  }
  modem_.IssueCommand(14, 0);  // V0: numeric results from now on
  EXPECT_EQ(LastStatus, 0);
  // The answer to V0 itself is already numeric: "0" in place of "OK".
  EXPECT_FALSE(modem_.ReplyWasVerbal);
  EXPECT_EQ(modem_.LastNumericReply, 0);
  // J is not a command this modem accepts. Its error arrives as a number and still has to map to
  // the same 19950 as the word ERROR.
  modem_.RunCommand("ATJ\r");
  EXPECT_EQ(LastStatus, 19950);
  // The reset undoes V0 before it answers, so its own OK is verbal.
  modem_.IssueCommand(16, -1);  // Z: verbal again
  EXPECT_EQ(LastStatus, 0);
  EXPECT_TRUE(modem_.ReplyWasVerbal);
}

}  // namespace
}  // namespace talvern
