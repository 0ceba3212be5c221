// libFuzzer entry for the configuration record: whatever 16 bytes a file
// holds, a record that parses is in range and survives a save and a load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/config_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvern::ConfigBytes bytes{};
  std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
  talvern::ConfigRecord record;
  if (!talvern::ParseConfigRecord(bytes, record)) return 0;
  if (record.Magic != talvern::kConfigMagic || record.PortNumber > 7 || record.Parity > 4) std::abort();
  if (record.DataBits < 5 || record.DataBits > 8 || record.StopBits < 1 || record.StopBits > 2) std::abort();
  if (record.DialMode > 2) std::abort();
  talvern::ConfigRecord again;
  if (!talvern::ParseConfigRecord(talvern::SerializeConfigRecord(record), again)) std::abort();
  if (talvern::SerializeConfigRecord(again) != talvern::SerializeConfigRecord(record)) std::abort();
  return 0;
}
