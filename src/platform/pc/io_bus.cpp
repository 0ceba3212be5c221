/*
 * Keeps the table that leads from an I/O port number to its device, and carries out the accesses
 * made with interrupts enabled. MapIoPorts builds a record of device, entries and base, then
 * publishes its address for the ports in the range, so a lookup is one atomic load. The unlocked
 * functions all go through AccessUnlocked, which lets the device prepare before the CPU lock is
 * taken. A mutex orders changes to the table; lookups do not take it.
 */
#include "platform/pc/io_bus.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/pc/cpu.h"

namespace talvern::platform {

// Null means no device. The table is zeroed before any constructor runs, so ports can be mapped
// during static initialization of other files.
std::array<std::atomic<const io_detail::Mapping*>, 65536> io_detail::ports{};

namespace {

using io_detail::Mapping;
using io_detail::ports;

std::mutex& MappingMutex() {
  static std::mutex mutex;
  return mutex;
}

// Mappings are kept for the life of the program: a reader on another thread
// may still hold one that was just replaced.
std::deque<Mapping>& Mappings() {
  // A deque leaves its elements in place when push_back adds more, so addresses already published
  // in the port table stay valid.
  static auto* mappings = new std::deque<Mapping>;
  return *mappings;
}

inline uint8_t ReadMapped(const Mapping* mapping, uint16_t port) {
  return mapping->entries.read(mapping->device, static_cast<uint16_t>(port - mapping->base));
}

inline void WriteMapped(const Mapping* mapping, uint16_t port, uint8_t value) {
  mapping->entries.write(mapping->device, static_cast<uint16_t>(port - mapping->base), value);
}

// An access with interrupts enabled: the device prepares first, then the
// access runs under the lock on the port's mapping, looked up again since
// the device may have remapped itself while preparing.
template <class Access>
void AccessUnlocked(uint16_t port, Access access) {
  const Mapping* mapping = ports[port].load(std::memory_order_acquire);
  if (mapping == nullptr) return;
  mapping->device->PrepareAccess();
  InterruptGuard guard;
  // On the first touch of an unopened COM port the lookup above finds the placeholder, and this
  // one finds the UART it installed, or null if the line failed to open.
  mapping = ports[port].load(std::memory_order_acquire);
  if (mapping != nullptr) access(mapping);
}

}  // namespace

IoEntries IoDevice::Entries() {
  return IoEntries{[](IoDevice* device, uint16_t offset) { return device->Read(offset); },
                   [](IoDevice* device, uint16_t offset, uint8_t value) { device->Write(offset, value); },
                   [](IoDevice* device, uint16_t offset, const uint8_t* data, std::size_t n) {
                     device->WriteString(offset, data, n);
                   },
                   [](IoDevice* device, uint16_t offset, uint8_t* data, std::size_t n) {
                     device->ReadString(offset, data, n);
                   }};
}

uint8_t io_detail::InUnlocked(uint16_t port) {
  uint8_t value = 0xFF;
  AccessUnlocked(port, [&](const Mapping* mapping) { value = ReadMapped(mapping, port); });
  return value;
}

void io_detail::OutUnlocked(uint16_t port, uint8_t value) {
  AccessUnlocked(port, [&](const Mapping* mapping) { WriteMapped(mapping, port, value); });
}

void io_detail::OutStringUnlocked(uint16_t port, const uint8_t* data, std::size_t n) {
  AccessUnlocked(port, [&](const Mapping* mapping) {
    mapping->entries.write_string(mapping->device, static_cast<uint16_t>(port - mapping->base), data, n);
  });
}

void io_detail::InStringUnlocked(uint16_t port, uint8_t* data, std::size_t n) {
  // Stays false when the mapping is gone by the time the lock is held; the buffer is then filled
  // with 0xFF.
  bool done = false;
  AccessUnlocked(port, [&](const Mapping* mapping) {
    mapping->entries.read_string(mapping->device, static_cast<uint16_t>(port - mapping->base), data, n);
    done = true;
  });
  for (std::size_t i = 0; !done && i < n; ++i) data[i] = 0xFF;
}

void MapIoPorts(uint16_t base, uint16_t count, IoDevice* device) {
  std::lock_guard guard(MappingMutex());
  const Mapping* mapping = nullptr;
  if (device != nullptr) {
    // Entries runs with the mutex held, so an override must not map ports itself.
    Mappings().push_back(Mapping{device, device->Entries(), base});
    mapping = &Mappings().back();
  }
  // The 32-bit counter cannot wrap to port 0: base 0xFFFC with count 8 maps four ports and stops
  // after 0xFFFF.
  for (uint32_t port = base; port < uint32_t{base} + count && port < 65536; ++port) {
    ports[port].store(mapping, std::memory_order_release);
  }
}

}  // namespace talvern::platform
