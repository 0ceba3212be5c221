/*
 * Serves standard input as raw key bytes through one shared KeySource, created on first use.
 * KeyPressed and ReadKey both move waiting bytes into a queue under the mutex before looking at
 * it, so a check never takes a key.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "platform/bios_ticks.h"
#include "platform/keyboard.h"

namespace talvern::platform {
namespace {

// Bytes of standard input as they come.
class StdinKeys final : public KeySource {
 public:
  bool KeyPressed() override {
    std::lock_guard lock(mutex_);
    Fill(0);
    return !queue_.empty();
  }

  uint8_t ReadKey() override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        Fill(0);
        if (!queue_.empty()) {
          const uint8_t key = queue_.front();
          queue_.pop_front();
          return key;
        }
      }
      // Runs with the mutex released, so another thread can use the queue meanwhile.
      ReleaseTimeSlice();
      std::lock_guard lock(mutex_);
      Fill(50);
    }
  }

 private:
  void Fill(int timeout_ms) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0 || !(pfd.revents & POLLIN)) return;
    unsigned char bytes[64];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    // End of input (0) or a read error (-1) adds nothing.
    for (ssize_t i = 0; i < n; ++i) queue_.push_back(bytes[i]);
  }

  std::mutex mutex_;
  std::deque<uint8_t> queue_;
};

}  // namespace

KeySource& HostKeyboard() {
  static StdinKeys keys;
  return keys;
}

}  // namespace talvern::platform
