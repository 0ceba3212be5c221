/*
 * Writes go into one bounded ring that Read drains, so the same object plays both the sender and
 * the far side. A break is a zero byte in the ring plus its position in the stream, and Read cuts
 * its runs at those positions. One mutex guards the changing state. Listener calls come after it
 * is released, because a listener that called Read or Write from inside would otherwise lock it
 * twice.
 */
#include "platform/lines/loopback_line.h"

#include <algorithm>
#include <cstring>

namespace talvern::platform {

LoopbackLine::LoopbackLine(std::size_t capacity) : capacity_(capacity), ring_(capacity) {}

void LoopbackLine::SetListener(LineListener* listener) {
  std::lock_guard guard(mutex_);
  listener_ = listener;
}

LineListener* LoopbackLine::Listener() const {
  std::lock_guard guard(mutex_);
  return listener_;
}

std::size_t LoopbackLine::Write(const uint8_t* data, std::size_t n) {
  LineListener* listener;
  std::size_t taken;
  bool was_empty;
  {
    std::lock_guard guard(mutex_);
    taken = std::min(n, capacity_ - count_);
    // Remembers the refusal, so the next Read that frees room reports it once through LineTxSpace.
    if (taken < n) writer_blocked_ = true;
    was_empty = count_ == 0;
    std::size_t tail = (head_ + count_) % capacity_;
    std::size_t done = 0;
    // At most two copies: with capacity 8, head_ 6 and count_ 1, three bytes put one at index 7
    // and two from index 0.
    while (done < taken) {
      const std::size_t run = std::min(taken - done, capacity_ - tail);
      std::memcpy(&ring_[tail], data + done, run);
      done += run;
      tail = (tail + run) % capacity_;
    }
    count_ += taken;
    listener = listener_;
  }
  // Only the empty-to-data edge needs telling: a reader that found data keeps
  // reading until it finds none.
  if (taken > 0 && was_empty && listener) listener->LineRxReady();
  return taken;
}

std::size_t LoopbackLine::Read(uint8_t* data, std::size_t max, uint8_t& errors) {
  errors = 0;
  LineListener* listener;
  std::size_t n;
  bool unblocked = false;
  {
    std::lock_guard guard(mutex_);
    n = std::min(max, count_);
    if (!breaks_.empty()) {
      // Clean bytes and a break never share a call. With read_total_ 100 and a break at 105, Read
      // gives at most 5 bytes without errors; once those are taken, the next call gives the single
      // 0x00 with its error bits.
      const uint64_t next_break = breaks_.front();
      if (next_break == read_total_) {
        n = std::min<std::size_t>(n, 1);
        // With max 0 the break stays queued for a later call.
        if (n == 1) {
          errors = line_error::kBreak | line_error::kFraming;
          breaks_.pop_front();
        }
      } else {
        n = std::min<std::size_t>(n, next_break - read_total_);
      }
    }
    std::size_t done = 0;
    while (done < n) {
      const std::size_t run = std::min(n - done, capacity_ - head_);
      std::memcpy(data + done, &ring_[head_], run);
      done += run;
      head_ = (head_ + run) % capacity_;
    }
    count_ -= n;
    read_total_ += n;
    if (n > 0 && writer_blocked_) {
      writer_blocked_ = false;
      unblocked = true;
    }
    listener = listener_;
  }
  if (unblocked && listener) listener->LineTxSpace();
  return n;
}

std::size_t LoopbackLine::RxAvailable() const {
  std::lock_guard guard(mutex_);
  return count_;
}

uint8_t LoopbackLine::Signals() const {
  std::lock_guard guard(mutex_);
  return signals_;
}

void LoopbackLine::SetControlLines(bool dtr, bool rts) {
  std::lock_guard guard(mutex_);
  dtr_ = dtr;
  rts_ = rts;
}

void LoopbackLine::Configure(const LineSettings& settings) {
  std::lock_guard guard(mutex_);
  settings_ = settings;
  ++configure_calls_;
}

void LoopbackLine::SetBreak(bool on) {
  // Only the start of a break makes a byte; its end adds nothing.
  if (!on) return;
  // The break comes back as one 0x00 that Read() reports with BI and FE.
  LineListener* listener;
  bool was_empty;
  {
    std::lock_guard guard(mutex_);
    if (count_ == capacity_) return;
    was_empty = count_ == 0;
    // Taken before count_ grows, so it names the byte stored next: 100 read and 5 waiting make
    // 105.
    breaks_.push_back(read_total_ + count_);
    ring_[(head_ + count_) % capacity_] = 0;
    ++count_;
    listener = listener_;
  }
  if (was_empty && listener) listener->LineRxReady();
}

void LoopbackLine::SetSignals(uint8_t signals) {
  uint8_t changed;
  LineListener* listener;
  {
    std::lock_guard guard(mutex_);
    changed = signals_ ^ signals;
    signals_ = signals;
    listener = listener_;
  }
  if (!changed || !listener) return;
  uint8_t deltas = 0;
  if (changed & line_signal::kCts) deltas |= 0x01;
  if (changed & line_signal::kDsr) deltas |= 0x02;
  // RI counts only when it drops: signals_ going from 0x70 to 0x30 gives 0x04, the reverse gives
  // 0.
  if ((changed & line_signal::kRi) && !(signals & line_signal::kRi)) deltas |= 0x04;
  if (changed & line_signal::kDcd) deltas |= 0x08;
  listener->LineSignalsChanged(deltas);
}

bool LoopbackLine::dtr() const {
  std::lock_guard guard(mutex_);
  return dtr_;
}

bool LoopbackLine::rts() const {
  std::lock_guard guard(mutex_);
  return rts_;
}

LineSettings LoopbackLine::settings() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

int LoopbackLine::configure_calls() const {
  std::lock_guard guard(mutex_);
  return configure_calls_;
}

std::unique_ptr<HostLine> MakeLoopbackLine() { return std::make_unique<LoopbackLine>(); }

}  // namespace talvern::platform
