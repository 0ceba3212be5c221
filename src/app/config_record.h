#pragma once
// The configuration file: one 16-byte record, multi-byte fields little-endian,
// written and read byte by byte so the layout never depends on the compiler.
#include <array>
#include <cstdint>
#include <string>

namespace talvern {

inline constexpr uint16_t kConfigMagic = 0x7674;
inline constexpr std::size_t kConfigRecordSize = 16;
inline constexpr const char* kDefaultConfigFileName = "TALVERN.DAT";

struct ConfigRecord {
  uint16_t Magic = kConfigMagic;
  uint8_t PortNumber = 0;
  int32_t Baud = 2400;
  uint8_t Parity = 0;
  uint8_t DataBits = 8;
  uint8_t StopBits = 1;
  uint8_t DialMode = 0;
  uint8_t SoftwareFlowOption = 0;
  uint16_t HardwareFlowOption = 0;
  uint16_t PortOptions = 0x0077;
};

using ConfigBytes = std::array<uint8_t, kConfigRecordSize>;

ConfigBytes SerializeConfigRecord(const ConfigRecord& record);

// False when the bytes are not a record this program can use: a wrong magic,
// a port above COM8, parity above 4, data bits outside 5..8 or stop bits
// outside 1..2. A dial mode above 2 is taken as 0 (Default).
bool ParseConfigRecord(const ConfigBytes& bytes, ConfigRecord& record);

enum class ConfigReadResult {
  kValid,
  kUnreadable,        // cannot be opened or read
  kNotAConfiguration, // a FIFO or a device, short, or its bytes do not parse
};

// Opens `name` read-only, unless it is a FIFO or a device, and reads its
// first 16 bytes; a longer file is fine.
ConfigReadResult ReadConfigFile(const std::string& name, ConfigRecord& record);
// True only for kValid.
bool ReadConfigRecord(const std::string& name, ConfigRecord& record);

enum class ConfigSaveResult { kSaved, kOpenFailed, kWriteFailed, kCloseFailed };

// Writes the record to a temporary file beside `name` and renames it over
// `name`, so a failed save leaves the old file as it was. A file the user may
// not write is refused (kOpenFailed) rather than replaced through the
// directory. A symbolic link is followed: its target is replaced.
ConfigSaveResult WriteConfigRecord(const std::string& name, const ConfigRecord& record);

}  // namespace talvern
