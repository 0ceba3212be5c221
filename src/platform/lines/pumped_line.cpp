#include "platform/lines/pumped_line.h"

#include <sys/ioctl.h>

#include <utility>

namespace talvern::platform {

uint8_t SignalDeltas(uint8_t before, uint8_t after) {
  const uint8_t changed = before ^ after;
  uint8_t deltas = 0;
  if (changed & line_signal::kCts) deltas |= 0x01;
  if (changed & line_signal::kDsr) deltas |= 0x02;
  // From CTS and RI to DSR alone gives 0x01 | 0x02 | 0x04 = 0x07.
  if ((before & line_signal::kRi) && !(after & line_signal::kRi)) deltas |= 0x04;
  if (changed & line_signal::kDcd) deltas |= 0x08;
  return deltas;
}

std::size_t KernelOutputQueue(int fd) {
  int n = 0;
  if (fd < 0 || ioctl(fd, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

PumpedLine::PumpedLine(std::string description, uint8_t signals, const PumpOptions& options)
    : pump_(*this, options), description_(std::move(description)), signals_(signals) {}

void PumpedLine::UpdateSignals(uint8_t signals, uint8_t extra_deltas) {
  // The new image is stored before the notice goes out.
  const uint8_t before = signals_.exchange(signals);
  const uint8_t deltas = uint8_t(SignalDeltas(before, signals) | extra_deltas);
  if (deltas) pump_.NotifySignals(deltas);
}

void PumpedLine::SetEndReason(std::string reason) {
  {
    std::lock_guard lock(end_mutex_);
    if (end_reason_ == reason) return;
    end_reason_ = std::move(reason);
  }
  NoteLineStateChange();
}

std::string PumpedLine::EndReason() const {
  std::lock_guard lock(end_mutex_);
  return end_reason_;
}

void PumpedLine::SetCarrier(bool up) {
  uint8_t s = signals_.load();
  s = up ? uint8_t(s | line_signal::kDcd) : uint8_t(s & ~line_signal::kDcd);
  UpdateSignals(s);
}

}  // namespace talvern::platform
