/*
 * Turns bytes from a terminal descriptor into PC key bytes on a reader thread that starts with the
 * first KeyPressed or ReadKey. Run polls the descriptor and a wake pipe, feeds the decoder and
 * passes its keys to Queue, from which ReadKey takes them. The mutex guards the queue and the
 * pause and stop flags, and queued_ mirrors the queue's size for checks without a lock. Pause,
 * Resume and the destructor change the flags, then wake the reader through the pipe or the
 * condition variable.
 */
#include "platform/console/host_keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/support/host_clock.h"
#include "platform/support/bios_ticks.h"

namespace talvern::platform {
namespace {

}  // namespace

HostKeyReader::HostKeyReader(int fd, KeyDecoder::Options options)
    : fd_(fd), options_(options), decoder_(options) {}

// Clearing paused_ releases a parked reader and Poke one blocked in poll. The pipe is closed only
// after the join, since the reader uses it until then.
HostKeyReader::~HostKeyReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    paused_ = false;
  }
  control_.notify_all();
  if (thread_.joinable()) {
    Poke();
    thread_.join();
  }
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

// Polled on every pass of the terminal loop: no lock on the way.
bool HostKeyReader::KeyPressed() {
  StartOnce();
  return queued_.load(std::memory_order_acquire) > 0;
}

// The lock is released before each wait, or Queue could never add the key.
uint8_t HostKeyReader::ReadKey() {
  StartOnce();
  for (bool waited = false;; waited = true) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        const uint8_t key = queue_.front();
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        return key;
      }
    }
    // Waiting for the user: what the screen asks must be shown first.
    if (!waited) RunWaitHooks(WaitKind::Pause);
    // The reader signals a wake-up with each key, so this returns at once.
    ReleaseTimeSlice();
  }
}

// Before the reader has started this does nothing and records no pause. The reader must not call
// it, as it would wait for itself.
void HostKeyReader::Pause() {
  std::unique_lock lock(mutex_);
  if (!started_) return;
  paused_ = true;
  Poke();
  control_.wait(lock, [this] { return parked_; });
}

void HostKeyReader::Resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  control_.notify_all();
}

void HostKeyReader::StartOnce() {
  std::call_once(started_once_, [this] {
    // If the pipe fails, no reader starts and call_once does not try again.
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    thread_ = std::thread([this] {
      Run();
      std::lock_guard lock(mutex_);
      parked_ = true;  // gone for good: a pause has nothing to wait for
      control_.notify_all();
    });
  });
}

void HostKeyReader::Poke() {
  const char byte = 1;
  // The result can be ignored: the pipe does not block, and a full one already holds a wake-up.
  [[maybe_unused]] ssize_t n = write(wake_pipe_[1], &byte, 1);
}

void HostKeyReader::Queue(const DecodedKeys& keys) {
  if (keys.count == 0) return;
  {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < keys.count; ++i) {
      queue_.push_back(keys.keys[i].ch);
      // A key with ch 0 takes two bytes, so ch 0 with scan 72 is read as 0, then 72. Both go in
      // under one lock.
      if (keys.keys[i].ch == 0) queue_.push_back(keys.keys[i].scan);
    }
    queued_.store(queue_.size(), std::memory_order_release);
  }
  SignalWake();
}

void HostKeyReader::Run() {
  bool input_open = true;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (paused_) {
        decoder_ = KeyDecoder(options_);
        parked_ = true;
        control_.notify_all();
        control_.wait(lock, [this] { return !paused_; });
        parked_ = false;
        // The destructor also ends the wait above, by clearing paused_.
        if (stopping_) return;
      }
    }
    // Blocks without limit unless the decoder has a deadline: one at 1050 with the clock at 1000
    // gives 50 ms, a past one 0.
    int timeout = -1;
    if (const auto deadline = decoder_.Deadline()) {
      const uint64_t now = MonotonicMilliseconds();
      timeout = *deadline > now ? static_cast<int>(*deadline - now) : 0;
    }
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    // Once input has ended only the pipe is polled; a closed descriptor would make poll return at
    // once, over and over.
    const int ready = poll(fds, input_open ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
      continue;  // look at the pause and stop requests first
    }
    if (input_open && (fds[1].revents & POLLNVAL)) {
      input_open = false;
    } else if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      unsigned char bytes[256];
      const ssize_t n = read(fd_, bytes, sizeof bytes);
      if (n > 0) {
        const uint64_t now = MonotonicMilliseconds();
        for (ssize_t i = 0; i < n; ++i) Queue(decoder_.Feed(bytes[i], now));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_open = false;  // end of input: no more keys, ever
      }
    }
    // Also reached when poll times out, so keys the decoder held back until its deadline go out.
    Queue(decoder_.Expire(MonotonicMilliseconds()));
  }
}

namespace {

HostKeyReader& StdinKeys() {
  // Never destroyed: the reader thread may still run while the program exits.
  static HostKeyReader* keys = new HostKeyReader(STDIN_FILENO, KeyDecoderOptionsForTerm(std::getenv("TERM")));
  return *keys;
}

}  // namespace

KeySource& HostKeyboard() { return StdinKeys(); }

void PauseHostKeyboard() { StdinKeys().Pause(); }
void ResumeHostKeyboard() { StdinKeys().Resume(); }

KeyDecoder::Options KeyDecoderOptionsForTerm(const char* term) {
  KeyDecoder::Options options;
  // A null name keeps the defaults. Only the start is compared, so "rxvt-unicode" matches as well.
  if (term) {
    options.shift_function_keys_from_f11 =
        std::strncmp(term, "rxvt", 4) == 0 || std::strncmp(term, "linux", 5) == 0;
  }
  return options;
}

}  // namespace talvern::platform
