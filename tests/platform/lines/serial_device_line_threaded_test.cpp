// A serial device that goes away and comes back: a pty slave reached through
// a symlink, as a /dev/serial/by-id name reaches a USB adapter.
#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/lines/host_line.h"
#include "platform/lines/line_exchange.h"

namespace talvern::platform {
namespace {

using testing::Exchange;
using testing::FarEnd;
using testing::RecordingListener;
using namespace std::chrono_literals;

// The master of a new pty pair, and its slave's name.
struct Wire {
  std::string slave;
  int master = -1;
  Wire() : master(testing::OpenPtyMaster(slave)) { EXPECT_GE(master, 0); }
  ~Wire() { Unplug(); }
  void Unplug() {
    if (master >= 0) close(master);
    master = -1;
  }
};

template <class Done>
bool WaitFor(Done done, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SerialDeviceLine, ComesBackWithItsSettingsWhenItsPathReturns) {
  char pattern[] = "/tmp/talvern-dev-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::filesystem::path link = dir / "usb-Talvern_Test_Adapter-if00";
  RecordingListener listener;  // outlives the line
  auto first = std::make_unique<Wire>();
  std::filesystem::create_symlink(first->slave, link);

  std::string error;
  auto line = OpenHostLine(link.string(), error);
  ASSERT_TRUE(line) << error;
  line->SetListener(&listener);
  const LineSettings settings{.baud = 19200, .data_bits = 8, .parity = 0, .stop_bits = 2};
  line->Configure(settings);
  EXPECT_EQ(line->Controls(), 0) << "a pty slave has neither modem lines nor a break";
  {
    FarEnd wire(first->master, Bytes("before"), 2);
    EXPECT_EQ(Exchange(*line, listener, Bytes("ok"), 6), Bytes("before"));
    EXPECT_EQ(wire.Received(), Bytes("ok"));
  }

  const uint32_t changes = LineStateChanges();
  first->Unplug();
  std::filesystem::remove(link);
  ASSERT_TRUE(WaitFor([&] { return line->Gone(); }));
  EXPECT_NE(LineStateChanges(), changes);
  EXPECT_EQ(line->Signals() & line_signal::kDcd, 0);
  // What is sent while the device is away is not kept for its return.
  EXPECT_EQ(line->Write(Bytes("stale").data(), 5), 5u);

  Wire second;
  std::filesystem::create_symlink(second.slave, link);
  ASSERT_TRUE(WaitFor([&] { return !line->Gone(); }));
  EXPECT_NE(line->Signals() & line_signal::kDcd, 0);
  termios2 t{};
  ASSERT_EQ(ioctl(second.master, TCGETS2, &t), 0);  // the slave's settings
  EXPECT_EQ(t.c_ospeed, speed_t(settings.baud));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  {
    FarEnd wire(second.master, Bytes("after"), 4);
    EXPECT_EQ(Exchange(*line, listener, Bytes("back"), 5), Bytes("after"));
    EXPECT_EQ(wire.Received(), Bytes("back"));
  }
  line.reset();
  std::filesystem::remove_all(dir);
}

TEST(SerialDeviceLine, APtyNamedByItsOwnPathIsNotReopenedWhenItsNumberReturns) {
  RecordingListener listener;
  auto first = std::make_unique<Wire>();
  const std::string path = first->slave;
  std::string error;
  auto line = OpenHostLine(path, error);
  ASSERT_TRUE(line) << error;
  line->SetListener(&listener);
  first->Unplug();
  ASSERT_TRUE(WaitFor([&] { return line->Gone(); }));
  // The lowest free number is given out first: someone else's new terminal
  // soon has the same name. Tests running beside this one may hold it for a
  // while.
  std::vector<std::unique_ptr<Wire>> others;
  for (int round = 0; round < 100; ++round) {
    others.clear();
    while (others.size() < 256 && (others.empty() || others.back()->slave != path)) {
      others.push_back(std::make_unique<Wire>());
      if (others.back()->master < 0) break;
    }
    if (others.back()->slave == path) break;
    std::this_thread::sleep_for(50ms);
  }
  if (others.back()->slave != path) GTEST_SKIP() << path << " stayed in another program's hands";
  // Four tries of the path go by.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(line->Gone());
  uint8_t byte = 'x';
  ASSERT_EQ(write(others.back()->master, &byte, 1), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(line->RxAvailable(), 0u);
}

}  // namespace
}  // namespace talvern::platform
