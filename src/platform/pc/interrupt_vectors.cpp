/*
 * Translates between handler functions and far addresses, and runs the handler a vector points at.
 * Registration gives a function a slot whose index fixes its address; the vector table stores such
 * addresses, and a call turns the address back into the slot. Slots are only ever added, so
 * lookups need no mutex, while the vector being served relies on the CPU lock.
 */
#include "platform/pc/interrupt_vectors.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/pc/io_bus.h"
#include "platform/pc/pic8259.h"

namespace talvern::platform {
namespace {

// Entry points live in the BIOS segment at made-up offsets, 16 bytes apart.
constexpr FarAddress kEntrySegmentBase = 0xF0001000;
constexpr FarAddress kEntryStride = 16;
constexpr int kMaxEntries = 256;

std::array<std::atomic<InterruptEntry>, kMaxEntries> entries{};
std::atomic<int> entry_count{0};
// 0 stands for the default handler, so the table needs no initialiser.
std::array<std::atomic<FarAddress>, 256> vectors{};
int current_vector = -1;  // under the CPU lock

// An unclaimed hardware interrupt is acknowledged so the controller does not
// stay blocked at its level.
void DefaultHandler() {
  const int vector = current_vector;
  if (vector >= kSlaveVectorBase && vector < kSlaveVectorBase + 8) {
    // A slave interrupt reaches the CPU through the master's cascade input, so both controllers
    // have a level to clear.
    Out(kSlavePicCommand, kNonSpecificEoi);
    Out(kMasterPicCommand, kNonSpecificEoi);
  } else if (vector >= kMasterVectorBase && vector < kMasterVectorBase + 8) {
    Out(kMasterPicCommand, kNonSpecificEoi);
  }
}

FarAddress AddressOf(int index) { return kEntrySegmentBase + kEntryStride * static_cast<FarAddress>(index); }

// Reverses AddressOf: 0xF0001020 has offset 0x20 and gives slot 2, while 0xF0001008 falls between
// two entries and gives null.
InterruptEntry EntryAt(FarAddress address) {
  if (address < kEntrySegmentBase) return nullptr;
  const FarAddress offset = address - kEntrySegmentBase;
  if (offset % kEntryStride != 0) return nullptr;
  const FarAddress index = offset / kEntryStride;
  if (index >= static_cast<FarAddress>(entry_count.load(std::memory_order_acquire))) return nullptr;
  return entries[index].load(std::memory_order_acquire);
}

}  // namespace

FarAddress RegisterInterruptEntry(InterruptEntry entry) {
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  int count = entry_count.load(std::memory_order_relaxed);
  if (count == 0) {
    // Index 0 is the default handler.
    entries[0].store(DefaultHandler, std::memory_order_relaxed);
    count = 1;
    entry_count.store(count, std::memory_order_release);
  }
  for (int i = 0; i < count; ++i) {
    // Registering a function again returns its first address and uses no new slot.
    if (entries[i].load(std::memory_order_relaxed) == entry) return AddressOf(i);
  }
  if (count >= kMaxEntries) {
    std::fprintf(stderr, "talvern: too many interrupt entry points\n");
    std::abort();
  }
  entries[count].store(entry, std::memory_order_relaxed);
  // The count is raised after the slot is filled, so a reader that sees the new count also sees
  // the entry.
  entry_count.store(count + 1, std::memory_order_release);
  return AddressOf(count);
}

FarAddress DefaultInterruptAddress() { return RegisterInterruptEntry(DefaultHandler); }

FarAddress GetInterruptVector(uint8_t vector) {
  const FarAddress address = vectors[vector].load(std::memory_order_acquire);
  // Callers get a real address in place of 0, so one that saves a vector and puts it back still
  // reaches the default handler.
  return address == 0 ? DefaultInterruptAddress() : address;
}

void SetInterruptVector(uint8_t vector, FarAddress address) {
  vectors[vector].store(address, std::memory_order_release);
}

void CallInterruptVector(uint8_t vector) {
  // Kept for nesting: when an inner call returns, the outer handler's vector is current again, or
  // -1 at the outermost level.
  const int outer = current_vector;
  current_vector = vector;
  InterruptEntry entry = EntryAt(GetInterruptVector(vector));
  (entry ? entry : DefaultHandler)();
  current_vector = outer;
}

int CurrentInterruptVector() { return current_vector; }

}  // namespace talvern::platform
