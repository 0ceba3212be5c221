/*
 * Builds a temporary directory that looks like /dev, fills it with live ptys and with decoys, and
 * checks which entries ListSerialDevices returns and in what order. The fixture keeps the pty
 * masters open for the whole test and removes the tree afterwards.
 */
#include "platform/lines/serial_device_list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/lines/line_exchange.h"

namespace talvern::platform {
namespace {

namespace fs = std::filesystem;

// A /dev-like directory whose serial devices are pty slaves behind symlinks.
class FakeDev : public ::testing::Test {
 protected:
  FakeDev() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/talvern-list-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~FakeDev() override {
    for (int fd : masters_) close(fd);
    fs::remove_all(root_);
  }
  // `name` -> the slave of a new pty.
  void Device(const std::string& name) {
    std::string slave;
    const int master = testing::OpenPtyMaster(slave);
    ASSERT_GE(master, 0);
    masters_.push_back(master);
    fs::create_symlink(slave, root_ / name);
  }
  void Link(const std::string& name, const std::string& target) { fs::create_symlink(target, root_ / name); }
  std::string At(const std::string& name) { return (root_ / name).string(); }

  fs::path root_;
  std::vector<int> masters_;
};

TEST_F(FakeDev, ListsByIdNamesThenOpenableDevicesInNumberOrder) {
  Device("ttyS10");
  Device("ttyS2");
  Device("ttyUSB0");
  Device("ttyACM3");
  Device("ttySX");       // not a number
  Device("console");     // not a serial kind
  Link("ttyS1", "/dev/null");            // a device, but not a serial one
  Link("ttyUSB1", At("no-such-node"));   // dangling
  std::ofstream(At("ttyACM0")) << "a plain file";
  fs::create_directories(root_ / "serial" / "by-id");
  Link("serial/by-id/usb-Talvern_B-if00", "../../ttyUSB1");
  // The relative target is resolved from serial/by-id, so it reaches ttyUSB0 in the root. The B
  // link leads to the dangling ttyUSB1 and is therefore missing from the expected list.
  Link("serial/by-id/usb-Talvern_A-if00", "../../ttyUSB0");

  std::vector<std::string> lines;
  for (const SerialDeviceEntry& e : ListSerialDevices(root_.string())) lines.push_back(SerialDeviceText(e));
  // Numbers compare as numbers: ttyS2 precedes ttyS10, which plain string order would reverse.
  // ttyUSB0 appears twice, once behind its by-id name and once as itself.
  const std::vector<std::string> expected = {
      At("serial/by-id/usb-Talvern_A-if00") + " -> " + At("ttyUSB0"),
      At("ttyS2"),
      At("ttyS10"),
      At("ttyUSB0"),
      At("ttyACM3"),
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(FakeDev, AnEmptyOrMissingRootListsNothing) {
  EXPECT_TRUE(ListSerialDevices(root_.string()).empty());
  EXPECT_TRUE(ListSerialDevices(At("missing")).empty());
}

}  // namespace
}  // namespace talvern::platform
