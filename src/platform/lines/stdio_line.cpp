// "stdio": this process's own standard input and output, for a transfer
// tool run at the far end of an SSH session. Terminals are put in raw mode
// while the line is open, and both descriptors get their modes back after.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lines/host_line_kinds.h"
#include "platform/lines/pumped_line.h"

namespace talvern::platform {
namespace {

struct SavedDescriptor {
  int fd = -1;
  int flags = -1;
  bool tty = false;
  termios modes{};

  void Take(int descriptor) {
    fd = descriptor;
    flags = fcntl(fd, F_GETFL);
    if (tcgetattr(fd, &modes) == 0) {
      tty = true;
      termios raw = modes;
      cfmakeraw(&raw);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      tcsetattr(fd, TCSANOW, &raw);
    }
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  void Restore() {
    if (fd < 0) return;
    if (tty) tcsetattr(fd, TCSANOW, &modes);
    if (flags >= 0) fcntl(fd, F_SETFL, flags);
  }
};

bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
         sa.st_rdev == sb.st_rdev;
}

class StdioLine final : public PumpedLine {
 public:
  StdioLine(int in_fd, int out_fd)
      : PumpedLine("stdio", kNoModemLines | line_signal::kDcd), in_fd_(in_fd), out_fd_(out_fd) {
    in_.Take(in_fd);
    // One terminal on both sides has one set of modes: save them once.
    if (!SameFile(in_fd, out_fd)) out_.Take(out_fd);
  }
  ~StdioLine() override {
    StopPump();
    out_.Restore();
    in_.Restore();
  }
  bool Start(std::string& error) {
    pump_.Attach(in_fd_, out_fd_);
    return pump_.Start(error);
  }

 protected:
  void PumpHangup() override { SetCarrier(false); }

 private:
  int in_fd_;
  int out_fd_;
  SavedDescriptor in_;
  SavedDescriptor out_;
};

}  // namespace

std::unique_ptr<HostLine> OpenStdioLine(int in_fd, int out_fd, std::string& error) {
  if (fcntl(in_fd, F_GETFL) < 0 || fcntl(out_fd, F_GETFL) < 0) {
    error = std::string("stdio: ") + std::strerror(EBADF);
    return nullptr;
  }
  auto line = std::make_unique<StdioLine>(in_fd, out_fd);
  if (!line->Start(error)) return nullptr;
  return line;
}

}  // namespace talvern::platform
