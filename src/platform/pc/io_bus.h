#pragma once
// The PC's I/O port space. Ports with no device read 0xFF.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pc/cpu.h"

namespace talvern::platform {

class IoDevice;

// How the bus reaches a device's Read and Write. A device on a hot path
// hands out direct entries (DirectIoEntries) so an access costs one call.
struct IoEntries {
  uint8_t (*read)(IoDevice* device, uint16_t offset);
  void (*write)(IoDevice* device, uint16_t offset, uint8_t value);
  // A string output (REP OUTSB): `n` writes of one port in a row.
  void (*write_string)(IoDevice* device, uint16_t offset, const uint8_t* data, std::size_t n);
  // A string input (REP INSB): `n` reads of one port in a row.
  void (*read_string)(IoDevice* device, uint16_t offset, uint8_t* data, std::size_t n);
};

// A device answering a range of ports (the 8259s, the UARTs).
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint8_t Read(uint16_t offset) = 0;
  virtual void Write(uint16_t offset, uint8_t value) = 0;
  // `n` writes of `offset` in a row, as a string instruction makes them.
  void WriteString(uint16_t offset, const uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Write(offset, data[i]);
  }
  void ReadString(uint16_t offset, uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) data[i] = Read(offset);
  }
  // Called outside the CPU lock before an access that takes the lock itself,
  // so a device can do slow set-up (open its host line) there.
  virtual void PrepareAccess() {}
  // Asked once when the device is mapped; the default goes through Read and
  // Write as virtual calls.
  virtual IoEntries Entries();
};

// Entries calling `Device`'s own (final) Read and Write without a virtual
// dispatch.
template <class Device>
IoEntries DirectIoEntries() {
  return IoEntries{
      [](IoDevice* device, uint16_t offset) -> uint8_t { return static_cast<Device*>(device)->Device::Read(offset); },
      [](IoDevice* device, uint16_t offset, uint8_t value) {
        static_cast<Device*>(device)->Device::Write(offset, value);
      },
      [](IoDevice* device, uint16_t offset, const uint8_t* data, std::size_t n) {
        static_cast<Device*>(device)->Device::WriteString(offset, data, n);
      },
      [](IoDevice* device, uint16_t offset, uint8_t* data, std::size_t n) {
        static_cast<Device*>(device)->Device::ReadString(offset, data, n);
      }};
}

// Maps ports base .. base + count - 1 to `device` (offsets from 0); nullptr
// unmaps them.
void MapIoPorts(uint16_t base, uint16_t count, IoDevice* device);

namespace io_detail {
// Immutable once published, so a port lookup is one atomic load.
struct Mapping {
  IoDevice* device;
  IoEntries entries;
  uint16_t base;
};
extern std::array<std::atomic<const Mapping*>, 65536> ports;
// An access with interrupts enabled: prepares the device, takes the lock.
uint8_t InUnlocked(uint16_t port);
void OutUnlocked(uint16_t port, uint8_t value);
void OutStringUnlocked(uint16_t port, const uint8_t* data, std::size_t n);
void InStringUnlocked(uint16_t port, uint8_t* data, std::size_t n);
}  // namespace io_detail

// The interrupt service's accesses (lock held) are one lookup and one call.
inline uint8_t In(uint16_t port) {
  const io_detail::Mapping* mapping = io_detail::ports[port].load(std::memory_order_acquire);
  if (mapping == nullptr) return 0xFF;
  if (!InterruptsDisabled()) return io_detail::InUnlocked(port);
  return mapping->entries.read(mapping->device, static_cast<uint16_t>(port - mapping->base));
}

inline void Out(uint16_t port, uint8_t value) {
  const io_detail::Mapping* mapping = io_detail::ports[port].load(std::memory_order_acquire);
  if (mapping == nullptr) return;
  if (!InterruptsDisabled()) {
    io_detail::OutUnlocked(port, value);
    return;
  }
  mapping->entries.write(mapping->device, static_cast<uint16_t>(port - mapping->base), value);
}

// REP OUTSB: `n` bytes to one port, in one access of the bus.
inline void OutString(uint16_t port, const uint8_t* data, std::size_t n) {
  const io_detail::Mapping* mapping = io_detail::ports[port].load(std::memory_order_acquire);
  if (mapping == nullptr) return;
  if (!InterruptsDisabled()) {
    io_detail::OutStringUnlocked(port, data, n);
    return;
  }
  mapping->entries.write_string(mapping->device, static_cast<uint16_t>(port - mapping->base), data, n);
}

// REP INSB: `n` bytes from one port, in one access of the bus. A port
// without a device reads 0xFF.
inline void InString(uint16_t port, uint8_t* data, std::size_t n) {
  const io_detail::Mapping* mapping = io_detail::ports[port].load(std::memory_order_acquire);
  if (mapping == nullptr) {
    for (std::size_t i = 0; i < n; ++i) data[i] = 0xFF;
    return;
  }
  if (!InterruptsDisabled()) {
    io_detail::InStringUnlocked(port, data, n);
    return;
  }
  mapping->entries.read_string(mapping->device, static_cast<uint16_t>(port - mapping->base), data, n);
}

}  // namespace talvern::platform
