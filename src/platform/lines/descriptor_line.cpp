// A line on a stream descriptor that is already connected (a socket pair, a
// connected TCP socket, an inherited "fd:N"). Carrier drops at its end.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "platform/lines/host_line.h"
#include "platform/lines/pumped_line.h"

namespace talvern::platform {
namespace {

class DescriptorLine final : public PumpedLine {
 public:
  DescriptorLine(std::string description, int fd)
      : PumpedLine(std::move(description), kNoModemLines | line_signal::kDcd), fd_(fd) {}
  ~DescriptorLine() override {
    StopPump();
    if (fd_ >= 0) close(fd_);
  }
  bool Start(std::string& error) {
    pump_.Attach(fd_, fd_);
    return pump_.Start(error);
  }

  bool FarEndEnded() const override { return !EndReason().empty(); }
  // A socket's bytes its far end has yet to acknowledge (TCP) or to read (a
  // socket pair).
  std::size_t HostUnsent() const override { return KernelOutputQueue(fd_.load()); }

 protected:
  void PumpHangup() override {
    close(fd_.exchange(-1));
    SetEndReason("connection closed");
    SetCarrier(false);
  }

 private:
  std::atomic<int> fd_;
};

}  // namespace

std::unique_ptr<HostLine> MakeDescriptorLine(int fd, std::string description, std::string& error) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto line = std::make_unique<DescriptorLine>(std::move(description), fd);
  if (!line->Start(error)) return nullptr;
  return line;
}

}  // namespace talvern::platform
