/*
 * Routes key reads to whichever KeySource is installed in one atomic pointer, and implements the
 * scripted source that can stand in for the host keyboard. Scripted keys and idle markers share
 * one queue under a mutex: the Push methods append, KeyPressed uses up idle polls at the head, and
 * ReadKey removes keys. The pointer is not owned, so a source must outlive its installation.
 */
#include "platform/console/keyboard.h"

#include <atomic>

namespace talvern::platform {
namespace {

constexpr uint8_t kEsc = 27;

std::atomic<KeySource*> current_source{nullptr};

}  // namespace

KeySource& CurrentKeySource() {
  KeySource* source = current_source.load(std::memory_order_acquire);
  return source ? *source : HostKeyboard();
}

void SetKeySource(KeySource* source) { current_source.store(source, std::memory_order_release); }

void ScriptedKeys::Push(uint8_t ch) {
  std::lock_guard lock(mutex_);
  entries_.push_back({ch, 0});
}

void ScriptedKeys::PushText(std::string_view text) {
  for (char c : text) Push(static_cast<uint8_t>(c));
}

void ScriptedKeys::PushExtended(uint8_t scan_code) {
  Push(0);
  Push(scan_code);
}

void ScriptedKeys::PushIdlePolls(int polls) {
  if (polls <= 0) return;
  std::lock_guard lock(mutex_);
  // The marker is -1, outside the byte range, so no pushed key can be mistaken for it.
  entries_.push_back({kIdleMarker, polls});
}

void ScriptedKeys::DropIdleHead() {
  while (!entries_.empty() && entries_.front().value == kIdleMarker && entries_.front().polls <= 0) {
    entries_.pop_front();
  }
}

bool ScriptedKeys::KeyPressed() {
  std::lock_guard lock(mutex_);
  DropIdleHead();
  if (entries_.empty()) return false;
  Entry& head = entries_.front();
  if (head.value == kIdleMarker) {
    // After PushIdlePolls(2), two calls count 2 down to 0 and answer false; the third drops the
    // spent marker and sees the key.
    --head.polls;
    return false;
  }
  return true;
}

uint8_t ScriptedKeys::ReadKey() {
  std::lock_guard lock(mutex_);
  while (!entries_.empty() && entries_.front().value == kIdleMarker) entries_.pop_front();
  if (entries_.empty()) {
    ++underruns_;
    return kEsc;
  }
  const auto key = static_cast<uint8_t>(entries_.front().value);
  entries_.pop_front();
  return key;
}

size_t ScriptedKeys::Pending() const {
  std::lock_guard lock(mutex_);
  size_t keys = 0;
  for (const Entry& e : entries_) keys += e.value != kIdleMarker;
  return keys;
}

int ScriptedKeys::Underruns() const {
  std::lock_guard lock(mutex_);
  return underruns_;
}

ScopedKeySource::ScopedKeySource(KeySource& source)
    : previous_(current_source.load(std::memory_order_acquire)) {
  SetKeySource(&source);
}

// A null previous_ brings back the host keyboard; nested scopes must end in reverse order.
ScopedKeySource::~ScopedKeySource() { SetKeySource(previous_); }

}  // namespace talvern::platform
