#pragma once
// The serial devices present under a /dev-like root: the /dev/serial/by-id
// names with the devices they point to, then the ttyS, ttyUSB and ttyACM
// devices that exist and can be opened. The root is a parameter so a test
// can hand in a directory of its own.
#include <string>
#include <vector>

namespace talvern::platform {

struct SerialDeviceEntry {
  std::string path;    // "/dev/serial/by-id/usb-FTDI_..." or "/dev/ttyUSB0"
  std::string target;  // the device a by-id name points to; empty otherwise
};

std::vector<SerialDeviceEntry> ListSerialDevices(const std::string& root = "/dev");

// "path -> target", or the path alone.
std::string SerialDeviceText(const SerialDeviceEntry& entry);

}  // namespace talvern::platform
