#pragma once
// A plain line's input, shared between the line's pump thread and a thread
// that waits on the descriptor in its idle call (IdleInput). Why two
// readers: a reply then wakes the one thread that wants it, not the pump
// and, through it, the program. The pump still owns the descriptor: it
// attaches and detaches it, reads whatever the idler leaves, and reports
// its end.
//
// Who may read when. Every read is made under the receive queue's mutex,
// so the two never read at once; the idler only tries that mutex and gives
// way when the pump holds it.
// - The idler: while the descriptor is open to it, after its own wait saw
//   input.
// - The pump: at all other times. When its poll finds input the idler woke
//   for too, it leaves the descriptor to the idler for a while (kYieldNs),
//   renewed as long as the idler keeps taking input, so the two do not race
//   for the same bytes; at each end it reads once for what was left.
// - The idler that reads while the pump polls the same descriptor wakes it
//   to stand aside; otherwise each of its reads would also wake the pump in
//   the kernel only to find nothing.
#include <atomic>
#include <cstdint>

#include "platform/support/host_clock.h"

namespace talvern::platform {

class IdleReadHandoff {
 public:
  static constexpr int64_t kYieldNs = 1'000'000;

  // Pump, under the queue's mutex: the descriptor an idler may read, -1 for
  // none (a line that shapes its input, or no descriptor).
  void Open(int fd) { fd_.store(fd); }
  int Descriptor() const { return fd_.load(std::memory_order_relaxed); }
  bool IsOpen() const { return Descriptor() >= 0; }

  // Idler: it waits on Descriptor() now, and its wait has ended.
  void BeginWait() { waiting_.store(true); }
  void EndWait() { waiting_.store(false); }
  // Idler, under the queue's mutex: it read input.
  void NoteRead() { reads_.fetch_add(1, std::memory_order_relaxed); }
  // Idler, after a read: true once when the pump is polling the descriptor
  // too and must be woken to stand aside.
  bool TakePumpPoll() { return polled_.load() && polled_.exchange(false); }
  // Idler, under the queue's mutex: the input ended or failed. The
  // descriptor is the pump's alone again, which finds the end and says so.
  void Close() { fd_.store(-1); }

  // Pump, around a poll that waits for input on the descriptor.
  void PollBegin() { polled_.store(true); }
  void PollEnd() { polled_.store(false); }
  // Pump: it read input itself; nobody else was there for it.
  void PumpRead() { yield_until_ = 0; }

  enum class Turn {
    kPump,     // the pump polls for input as usual
    kIdler,    // input is the idler's for `left_ns` more
    kRenewed,  // the while ended with input taken: another one, look again
    kEnded,    // the while ended: the pump reads once for what was left
  };
  // Pump, before it would poll for input.
  Turn BeforePoll(int64_t& left_ns) {
    left_ns = 0;
    if (!yield_until_) return Turn::kPump;
    const int64_t now = MonotonicNanoseconds();
    left_ns = yield_until_ - now;
    if (left_ns > 0 && IsOpen()) return Turn::kIdler;
    // Another while if the idler took input in this one: it takes what is
    // left at its next idle call, and a look now would race it for the
    // bytes.
    const uint64_t reads = reads_.load(std::memory_order_relaxed);
    const bool renew = reads != yield_reads_ && IsOpen();
    yield_until_ = renew ? now + kYieldNs : 0;
    yield_reads_ = reads;
    return renew ? Turn::kRenewed : Turn::kEnded;
  }
  // Pump: its poll found the descriptor readable. True when the idler woke
  // for the same bytes and they are left to it for a while; one that has
  // taken input since the last while may be busy with it rather than
  // waiting, and is still the one that reads.
  bool LeaveToIdler() {
    const uint64_t reads = reads_.load(std::memory_order_relaxed);
    if (!IsOpen() || !(waiting_.load() || reads != yield_reads_)) return false;
    yield_until_ = MonotonicNanoseconds() + kYieldNs;
    yield_reads_ = reads;
    return true;
  }

 private:
  std::atomic<int> fd_{-1};
  std::atomic<bool> waiting_{false};
  std::atomic<uint64_t> reads_{0};
  std::atomic<bool> polled_{false};
  // Pump thread only: the end of the idler's while, and how many reads it
  // had made when that while began.
  int64_t yield_until_ = 0;
  uint64_t yield_reads_ = 0;
};

}  // namespace talvern::platform
