#pragma once
// The timestamped log (--log, F5 L): what the screen receives, as stamped
// text lines appended to a file. The file is written when the terminal
// waits, or every half second while data keeps coming, so what it holds is
// never more than a moment behind the screen.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "app/log_line_splitter.h"

namespace talvern {

// The host's clocks now.
LogTime SystemLogTime();

class ReceivedLog {
 public:
  using Clock = std::function<LogTime()>;
  explicit ReceivedLog(Clock clock = SystemLogTime) : clock_(std::move(clock)) {}
  ~ReceivedLog() { Close(); }
  ReceivedLog(const ReceivedLog&) = delete;
  ReceivedLog& operator=(const ReceivedLog&) = delete;

  // Opens `path` to append to (made when missing; what it holds is kept).
  // False, with why in `error`, when it cannot be. An open log is closed
  // first.
  bool Open(const std::string& path, LogStamp stamp, std::string& error);
  // Writes what is left (a line that has not ended stays without its end).
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  void Add(const uint8_t* data, size_t length);
  // While the terminal waits for input.
  void Idle();

  // Why writing stopped (the log is closed then); empty while it goes on.
  // Cleared by the next Open.
  const std::string& Error() const { return error_; }

 private:
  void WriteOut();

  Clock clock_;
  int fd_ = -1;
  std::string path_;
  std::string error_;
  LogLineSplitter splitter_{LogStamp::kAbsolute, {}};
  std::string pending_;
  int64_t pending_since_ms_ = 0;
};

}  // namespace talvern
