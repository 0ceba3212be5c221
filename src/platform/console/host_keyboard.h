#pragma once
// The host keyboard behind HostKeyboard(): a reader thread blocks in poll on
// a terminal's descriptor, decodes what arrives and queues PC key bytes,
// waking the program's idle wait at once. ReadKey waits through the
// release-time-slice call, so the rest of the emulated PC keeps running
// while it waits.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/console/key_decoder.h"
#include "platform/console/keyboard.h"

namespace talvern::platform {

class HostKeyReader final : public KeySource {
 public:
  // Reads `fd` (not owned) from the first KeyPressed/ReadKey on.
  HostKeyReader(int fd, KeyDecoder::Options options);
  ~HostKeyReader() override;
  HostKeyReader(const HostKeyReader&) = delete;
  HostKeyReader& operator=(const HostKeyReader&) = delete;

  bool KeyPressed() override;
  uint8_t ReadKey() override;

  // Stop reading (a child program owns the terminal for a while) and go
  // back to it. Pause returns once the reader no longer touches it; a
  // sequence cut in half by the pause is dropped.
  void Pause();
  void Resume();

 private:
  void StartOnce();
  void Run();
  void Poke();
  void Queue(const DecodedKeys& keys);

  const int fd_;
  const KeyDecoder::Options options_;
  KeyDecoder decoder_;  // the reader thread's alone
  std::once_flag started_once_;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable control_;
  std::deque<uint8_t> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), for KeyPressed
  bool started_ = false;
  bool paused_ = false;
  bool parked_ = false;
  bool stopping_ = false;
};

// The same for the program's standard input.
void PauseHostKeyboard();
void ResumeHostKeyboard();

// The decoder's flavour for the host terminal named by TERM.
KeyDecoder::Options KeyDecoderOptionsForTerm(const char* term);

}  // namespace talvern::platform
