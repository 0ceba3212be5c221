/*
 * Turns received bytes into stamped lines and appends them to a file in batches. Add and Idle both
 * run the splitter into one pending buffer, and WriteOut empties that buffer to the descriptor. A
 * failed write closes the descriptor, after which Add and Idle return at once until the next Open.
 */
#include "app/received_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace talvern {
namespace {

constexpr size_t kWriteAtBytes = 16 * 1024;
constexpr int64_t kWriteAtMs = 500;

}  // namespace

LogTime SystemLogTime() {
  using namespace std::chrono;
  return {duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
          duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()};
}

bool ReceivedLog::Open(const std::string& path, LogStamp stamp, std::string& error) {
  Close();
  error_.clear();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  path_ = path;
  splitter_ = LogLineSplitter(stamp, clock_());
  pending_.clear();
  return true;
}

void ReceivedLog::Close() {
  if (fd_ < 0) return;
  WriteOut();
  // WriteOut may just have closed fd_ itself, and an error it left is kept over one from close.
  if (fd_ >= 0 && ::close(fd_) != 0 && error_.empty()) error_ = path_ + ": " + std::strerror(errno);
  fd_ = -1;
}

void ReceivedLog::Add(const uint8_t* data, size_t length) {
  if (fd_ < 0) return;
  const LogTime now = clock_();
  // The age counts from the first Add into an empty buffer, so a steady stream still gets written.
  if (pending_.empty()) pending_since_ms_ = now.monotonic_ms;
  splitter_.Feed(data, length, now, pending_);
  if (pending_.size() >= kWriteAtBytes || now.monotonic_ms - pending_since_ms_ >= kWriteAtMs) WriteOut();
}

void ReceivedLog::Idle() {
  if (fd_ < 0) return;
  splitter_.Tick(clock_(), pending_);
  WriteOut();
}

void ReceivedLog::WriteOut() {
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk.
      error_ = path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd_);
      fd_ = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  pending_.clear();
}

}  // namespace talvern
