/*
 * Plays the far end of a serial line in memory, with one queue for each direction. Arriving events
 * pass through Apply into the receive queue, which Read drains. Written bytes collect in the sent
 * queue until TakeSent or DiscardOutput empties it, or go straight back into the receive queue in
 * loopback. Scheduled events wait in a sorted list until RunDue hands the due ones to Apply. One
 * mutex guards all this state, and the listener and the sent hook are called only after it is
 * released, so they may call back into the line.
 */
#include "testing/scripted_line.h"

#include <algorithm>

#include "platform/lines/pumped_line.h"

namespace talvern::platform {

ScriptedLine::ScriptedLine() = default;

void ScriptedLine::SetListener(LineListener* listener) {
  std::lock_guard guard(mutex_);
  listener_ = listener;
}

std::size_t ScriptedLine::Write(const uint8_t* data, std::size_t n) {
  // Copied under the lock and called after it, so a concurrent OnSent cannot replace the function
  // while it runs.
  std::function<void(ScriptedLine&, std::string_view)> hook;
  std::size_t taken;
  bool looping;
  LineListener* looped_to = nullptr;
  {
    std::lock_guard guard(mutex_);
    looping = loopback_capacity_ != 0;
    if (looping) {
      const bool was_empty = rx_.empty();
      // The inner min keeps the unsigned subtraction from wrapping when the capacity was lowered
      // below what already waits. With capacity 8 and 6 bytes waiting, a write of 5 takes 2.
      taken = std::min(n, loopback_capacity_ - std::min(loopback_capacity_, rx_.size()));
      rx_.insert(rx_.end(), data, data + taken);
      // Only the step from empty to non-empty is announced, so a listener has to read until the
      // queue is empty to be told of later bytes.
      if (was_empty && taken) looped_to = listener_;
    } else {
      const std::size_t room = tx_capacity_ - std::min(tx_capacity_, sent_.size());
      taken = std::min(n, room);
      // Remembers the short write, so that whichever call makes room next sends one LineTxSpace
      // and clears the flag.
      if (taken < n) writer_blocked_ = true;
      sent_.append(reinterpret_cast<const char*>(data), taken);
      hook = on_sent_;
    }
    // A running total that also counts looped bytes and never drops when the queue is taken or
    // discarded.
    sent_total_ += taken;
  }
  if (looped_to) looped_to->LineRxReady();
  if (!looping && taken > 0 && hook) hook(*this, std::string_view(reinterpret_cast<const char*>(data), taken));
  return taken;
}

std::size_t ScriptedLine::TxQueued() const {
  std::lock_guard guard(mutex_);
  return sent_.size();
}

std::size_t ScriptedLine::Read(uint8_t* data, std::size_t max, uint8_t& errors) {
  std::lock_guard guard(mutex_);
  errors = 0;
  std::size_t n = std::min(max, rx_.size());
  // One error value covers a whole read, so a flagged byte is returned alone and a read stops just
  // before one. With 10 bytes read so far and an error at position 13, a large read returns 3
  // clean bytes and the next returns the flagged byte with its bits.
  if (!rx_errors_.empty()) {
    const auto [position, bits] = rx_errors_.front();
    if (position == rx_read_) {
      n = std::min<std::size_t>(n, 1);
      // With room for no byte the entry stays queued, so the error is still reported with its byte
      // later.
      if (n == 1) {
        errors = bits;
        rx_errors_.pop_front();
      }
    } else {
      n = std::min<std::size_t>(n, position - rx_read_);
    }
  }
  std::copy_n(rx_.begin(), n, data);
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
  rx_read_ += n;
  return n;
}

std::size_t ScriptedLine::RxAvailable() const {
  std::lock_guard guard(mutex_);
  return rx_.size();
}

uint8_t ScriptedLine::Signals() const {
  std::lock_guard guard(mutex_);
  return signals_;
}

void ScriptedLine::SetControlLines(bool dtr, bool rts) {
  std::lock_guard guard(mutex_);
  if (dtr != dtr_ || rts != rts_) ++control_changes_;
  dtr_ = dtr;
  rts_ = rts;
  ++control_line_calls_;
}

void ScriptedLine::Configure(const LineSettings& settings) {
  std::lock_guard guard(mutex_);
  settings_ = settings;
  ++configure_calls_;
}

void ScriptedLine::SetBreak(bool on) {
  std::lock_guard guard(mutex_);
  // Counts off-to-on changes only; repeated calls with the same state still land in break_calls_.
  if (on && !break_on_) ++breaks_sent_;
  break_calls_.push_back(on);
  break_on_ = on;
}

void ScriptedLine::Apply(const ScriptEvent& event) {
  LineListener* listener;
  bool rx_ready = false;
  bool tx_space = false;
  uint8_t deltas = 0;
  {
    std::lock_guard guard(mutex_);
    listener = listener_;
    const bool was_empty = rx_.empty();
    switch (event.kind) {
      case ScriptEvent::Kind::kBytes:
        rx_.insert(rx_.end(), event.bytes.begin(), event.bytes.end());
        break;
      case ScriptEvent::Kind::kError:
        // The position counts from the start of the stream, so it stays valid as earlier bytes are
        // read. It must be taken before the push, while it still equals the index of the new byte.
        rx_errors_.emplace_back(rx_read_ + rx_.size(), event.errors);
        rx_.push_back(event.value);
        break;
      case ScriptEvent::Kind::kBreak:
        // A break arrives as a zero byte carrying both the break and framing bits.
        rx_errors_.emplace_back(rx_read_ + rx_.size(), line_error::kBreak | line_error::kFraming);
        rx_.push_back(0);
        break;
      case ScriptEvent::Kind::kSignals:
        // Compared before signals_ is overwritten, as the old levels are needed.
        deltas = SignalDeltas(signals_, event.value);
        signals_ = event.value;
        break;
    }
    rx_ready = was_empty && !rx_.empty();
  }
  if (!listener) return;
  if (deltas) listener->LineSignalsChanged(deltas);
  if (rx_ready) listener->LineRxReady();
  if (tx_space) listener->LineTxSpace();
}

void ScriptedLine::Receive(std::string_view bytes, uint8_t errors) {
  if (errors == 0) {
    Receive(bytes);
    return;
  }
  // One event per byte gives each its own error entry.
  for (const char c : bytes) Apply(ScriptEvent::Error(static_cast<uint8_t>(c), errors));
}

void ScriptedLine::SetLoopback(std::size_t capacity) {
  std::lock_guard guard(mutex_);
  loopback_capacity_ = capacity;
}

void ScriptedLine::PulseRing() {
  LineListener* listener;
  {
    std::lock_guard guard(mutex_);
    // RI ends up off whatever it was before, so the edge is passed to the listener directly
    // instead of being derived from two levels.
    signals_ &= static_cast<uint8_t>(~line_signal::kRi);
    listener = listener_;
  }
  if (listener) listener->LineSignalsChanged(0x04);
}

void ScriptedLine::SetTxCapacity(std::size_t bytes) {
  LineListener* listener;
  bool tx_space;
  {
    std::lock_guard guard(mutex_);
    tx_capacity_ = bytes;
    // Raising the limit wakes a blocked writer only if it leaves room: with 100 bytes queued, a
    // limit of 100 does not, 150 does.
    tx_space = writer_blocked_ && sent_.size() < tx_capacity_;
    if (tx_space) writer_blocked_ = false;
    listener = listener_;
  }
  if (tx_space && listener) listener->LineTxSpace();
}

void ScriptedLine::OnSent(std::function<void(ScriptedLine&, std::string_view)> hook) {
  std::lock_guard guard(mutex_);
  on_sent_ = std::move(hook);
}

void ScriptedLine::Schedule(int32_t at, ScriptEvent event) {
  std::lock_guard guard(mutex_);
  // The running order number breaks ties, so events for the same tick are applied in the order
  // they were scheduled.
  schedule_.push_back(Timed{at, next_order_++, std::move(event)});
  std::stable_sort(schedule_.begin(), schedule_.end(),
                   [](const Timed& a, const Timed& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
}

int ScriptedLine::RunDue(int32_t elapsed) {
  int applied = 0;
  for (;;) {
    ScriptEvent event;
    {
      std::lock_guard guard(mutex_);
      // The front is looked up afresh each round, so an event scheduled while another is applied
      // also runs now if it is already due.
      if (schedule_.empty() || schedule_.front().at > elapsed) return applied;
      event = std::move(schedule_.front().event);
      schedule_.erase(schedule_.begin());
    }
    // Called with the lock released, since Apply takes the same non-recursive mutex.
    Apply(event);
    ++applied;
  }
}

int32_t ScriptedLine::NextEventAt() const {
  std::lock_guard guard(mutex_);
  return schedule_.empty() ? -1 : schedule_.front().at;
}

void ScriptedLine::DiscardOutput() {
  LineListener* listener;
  bool tx_space;
  {
    std::lock_guard guard(mutex_);
    ++discards_;
    discarded_ += sent_.size();
    sent_.clear();
    tx_space = writer_blocked_;
    if (tx_space) writer_blocked_ = false;
    listener = listener_;
  }
  if (tx_space && listener) listener->LineTxSpace();
}

int ScriptedLine::discards() const {
  std::lock_guard guard(mutex_);
  return discards_;
}

std::size_t ScriptedLine::discarded() const {
  std::lock_guard guard(mutex_);
  return discarded_;
}

std::string ScriptedLine::TakeSent() {
  LineListener* listener;
  bool tx_space;
  std::string taken;
  {
    std::lock_guard guard(mutex_);
    // Swapping empties the queue and takes its bytes in one step under the lock, so no byte
    // written meanwhile is lost or returned twice.
    taken.swap(sent_);
    tx_space = writer_blocked_;
    if (tx_space) writer_blocked_ = false;
    listener = listener_;
  }
  if (tx_space && listener) listener->LineTxSpace();
  return taken;
}

std::size_t ScriptedLine::sent_total() const {
  std::lock_guard guard(mutex_);
  return sent_total_;
}

bool ScriptedLine::dtr() const {
  std::lock_guard guard(mutex_);
  return dtr_;
}

bool ScriptedLine::rts() const {
  std::lock_guard guard(mutex_);
  return rts_;
}

bool ScriptedLine::break_on() const {
  std::lock_guard guard(mutex_);
  return break_on_;
}

std::vector<bool> ScriptedLine::break_calls() const {
  std::lock_guard guard(mutex_);
  return break_calls_;
}

int ScriptedLine::breaks_sent() const {
  std::lock_guard guard(mutex_);
  return breaks_sent_;
}

LineSettings ScriptedLine::settings() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

int ScriptedLine::configure_calls() const {
  std::lock_guard guard(mutex_);
  return configure_calls_;
}

int ScriptedLine::control_line_calls() const {
  std::lock_guard guard(mutex_);
  return control_line_calls_;
}

int ScriptedLine::control_changes() const {
  std::lock_guard guard(mutex_);
  return control_changes_;
}

void ScriptedLine::EndOutputRun() {
  std::lock_guard guard(mutex_);
  ++output_run_ends_;
  sent_at_run_end_ = sent_total_;
}

int ScriptedLine::output_run_ends() const {
  std::lock_guard guard(mutex_);
  return output_run_ends_;
}

std::size_t ScriptedLine::sent_at_run_end() const {
  std::lock_guard guard(mutex_);
  return sent_at_run_end_;
}

}  // namespace talvern::platform
