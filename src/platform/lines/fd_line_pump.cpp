#include "platform/lines/fd_line_pump.h"
#include "platform/support/host_clock.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace talvern::platform {

namespace {

constexpr std::size_t kStageSize = 64 * 1024;
// Output that trickles in while a stream is running is gathered for at most
// this long, so the descriptor sees a few large writes instead of many small
// ones; the end of the sender's run sends at once.
constexpr long kGatherNs = 100'000;
// Below this much queued output a running stream waits to gather more.
constexpr std::size_t kGatherBytes = 4096;
// A write within this long before means a stream is running.
constexpr long kStreamingNs = 1'000'000;
// The end of a run is sent at once unless the last write was closer than
// this: a sender whose every byte ends a run (one character at a time) is
// still gathered, a short reply after a pause never waits.
constexpr long kRunGapNs = 20'000;

bool IsSocket(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

FdLinePump::FdLinePump(PumpEvents& events, const PumpOptions& options)
    : events_(events), options_(options), rx_(options.rx_capacity), tx_(options.tx_capacity) {
  if (options_.parmrk || options_.filter_input) {
    stage_ = std::make_unique<uint8_t[]>(kStageSize);
    decoded_ = std::make_unique<uint8_t[]>(kStageSize + ParmrkDecoder::kMaxGrowth + kMarkGrowth);
  }
}

FdLinePump::~FdLinePump() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool FdLinePump::Start(std::string& error) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // The pump takes no process signals: they belong to the program's own
  // threads, and a write to a closed pipe must fail with EPIPE, not kill us.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    error = std::string("cannot start the line's thread: ") + e.what();
    return false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (TakesIdleInput()) idle_input_added_ = AddIdleInput(this);
  return true;
}

void FdLinePump::Stop() {
  if (idle_input_added_) {
    RemoveIdleInput(this);
    idle_input_added_ = false;
  }
  if (!thread_.joinable()) return;
  stop_.store(true);
  Wake();
  thread_.join();
}

void FdLinePump::Attach(int read_fd, int write_fd) {
  {
    std::lock_guard lock(rx_mutex_);
    read_fd_ = read_fd;
    idle_read_.Open(TakesIdleInput() ? read_fd : -1);
  }
  read_ready_ = true;
  std::lock_guard lock(tx_mutex_);
  write_fd_ = write_fd;
  write_ready_ = true;
  write_is_socket_ = IsSocket(write_fd);
  discard_output_ = false;
}

void FdLinePump::Detach() {
  {
    std::lock_guard lock(rx_mutex_);
    read_fd_ = -1;
    idle_read_.Open(-1);
  }
  std::lock_guard lock(tx_mutex_);
  write_fd_ = -1;
}

void FdLinePump::SetAuxDescriptor(int fd) { aux_fd_ = fd; }

void FdLinePump::SetDiscardOutput(bool on) {
  std::lock_guard lock(tx_mutex_);
  discard_output_ = on;
}

void FdLinePump::Watch(int fd, short events) {
  Watched* free_slot = nullptr;
  for (Watched& w : watches_) {
    if (w.fd == fd) {
      w.events = events;
      if (events == 0) w.fd = -1;
      return;
    }
    if (w.fd < 0 && !free_slot) free_slot = &w;
  }
  if (events != 0 && free_slot) *free_slot = {fd, events};
}

std::size_t FdLinePump::Deliver(const uint8_t* data, std::size_t n) {
  const std::size_t taken = rx_.Push(data, n);
  if (taken) NotifyRx();
  return taken;
}

std::size_t PumpEvents::PumpFilterInput(const uint8_t* in, std::size_t n, uint8_t* out) {
  std::memcpy(out, in, n);
  return n;
}

void FdLinePump::SetListener(LineListener* listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = listener;
}

std::size_t FdLinePump::TxLimit() const {
  const std::size_t cap = tx_limit_.load(std::memory_order_relaxed);
  return cap ? std::min(cap, tx_.Capacity()) : tx_.Capacity();
}

std::size_t FdLinePump::TxRoom() const {
  const std::size_t queued = tx_.Count();
  const std::size_t limit = TxLimit();
  return limit > queued ? limit - queued : 0;
}

std::size_t FdLinePump::Write(const uint8_t* data, std::size_t n, bool run_end_follows) {
  std::size_t taken = tx_.Push(data, std::min(n, TxRoom()));
  if (taken < n) {
    // Ask for a call when room appears, then look again: the pump may have
    // made room between the two.
    tx_space_wanted_.store(true);
    taken += tx_.Push(data + taken, std::min(n - taken, TxRoom()));
  }
  // The end of the run sends a short one itself, without waking the pump.
  if (taken && tx_kick_wanted_.load() && (!run_end_follows || tx_.Count() >= kGatherBytes) &&
      tx_kick_wanted_.exchange(false)) {
    Wake();
  }
  return taken;
}

void FdLinePump::EndOutputRun() {
  // The run's bytes were queued before this call: none left, none owed.
  if (tx_.Count() == 0) return;
  // Sent from here when the descriptor is free: the way out then costs no
  // wake-up of the pump.
  {
    std::unique_lock lock(tx_mutex_, std::try_to_lock);
    if (lock && !options_.events_take_output && write_fd_ >= 0 && !discard_output_ && write_ready_ && tx_.Count() > 0) {
      const std::size_t total = tx_.Count();
      const ssize_t r = WriteQueued();
      if (r > 0) {
        tx_.Consume(std::size_t(r));
        last_write_ns_ = MonotonicNanoseconds();
      }
      const bool short_write = r >= 0 ? std::size_t(r) < total : (errno == EAGAIN || errno == EWOULDBLOCK);
      if (short_write) write_ready_ = false;
      lock.unlock();
      // What is left, what went wrong, and the listener's call are the pump's.
      if (r < 0 || short_write || tx_.Count() > 0 || tx_space_wanted_.load()) Wake();
      return;
    }
  }
  run_ended_.store(true);
  // A pump asleep without having heard of this output (WriteInRun), or
  // gathering more of it.
  const bool unheard = tx_kick_wanted_.load() && tx_kick_wanted_.exchange(false);
  const bool gathering = gather_wait_.load() && gather_wait_.exchange(false);
  if (unheard || gathering) Wake();
}

void FdLinePump::DiscardOutput() {
  bool flushed = false;
  {
    std::lock_guard lock(tx_mutex_);
    tx_.Consume(tx_.Count());
    // A pty or a device holds output of its own that the far end has not
    // read yet; a socket's cannot be taken back.
    if (write_fd_ >= 0 && !write_is_socket_ && ::isatty(write_fd_) == 1) {
      ::tcflush(write_fd_, TCOFLUSH);
      // The flush makes room, but wakes nobody waiting for it: a pump that
      // waits to write on a full pty would sleep until the far end reads.
      flushed = !write_ready_;
      write_ready_ = true;
    }
  }
  if (flushed) Wake();
  NotifyTxSpace();
}

std::size_t FdLinePump::Read(uint8_t* data, std::size_t max, uint8_t& errors) {
  errors = 0;
  std::size_t got = 0;
  if (!options_.parmrk) {
    got = rx_.Pop(data, max);
  } else {
    const uint8_t* first;
    const uint8_t* second;
    std::size_t first_len, second_len;
    const std::size_t total = rx_.ReadablePieces(first, first_len, second, second_len);
    if (total == 0) return 0;
    std::size_t used = 0;
    if (first_len >= 3 || second_len == 0) {
      got = TakeEscaped(first, first_len, data, max, errors, used);
    } else {
      // An escape may straddle the ring's end.
      uint8_t head[3];
      const std::size_t k = rx_.Peek(head, sizeof head);
      got = TakeEscaped(head, k, data, max, errors, used);
    }
    rx_.Consume(used);
  }
  if (got) AfterRxConsumed();
  return got;
}

void FdLinePump::AfterRxConsumed() {
  if (rx_space_wanted_.load() && rx_.Room() >= RxResumeRoom() && rx_space_wanted_.exchange(false)) Wake();
}

void FdLinePump::NotifySignals(uint8_t deltas) {
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_->LineSignalsChanged(deltas);
}

void FdLinePump::NotifyRx() {
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_->LineRxReady();
}

void FdLinePump::NotifyTxSpace() {
  // A full queue is refilled in good amounts: the writer is woken once a
  // quarter has gone, not for every write the descriptor takes.
  if (!tx_space_wanted_.load() || TxRoom() < TxResumeRoom()) return;
  if (!tx_space_wanted_.exchange(false)) return;
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_->LineTxSpace();
}

void FdLinePump::Wake() {
  const uint64_t one = 1;
  // A full counter already means "wake up".
  [[maybe_unused]] ssize_t r = write(wake_fd_, &one, sizeof one);
}

void FdLinePump::DrainWakeups() {
  uint64_t count;
  [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
}

ssize_t FdLinePump::WriteQueued() {
  const uint8_t* first;
  const uint8_t* second;
  std::size_t first_len, second_len;
  tx_.ReadablePieces(first, first_len, second, second_len);
  iovec iov[2] = {{const_cast<uint8_t*>(first), first_len}, {const_cast<uint8_t*>(second), second_len}};
  const int pieces = second_len ? 2 : 1;
  ssize_t r;
  do {
    if (write_is_socket_) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = pieces;
      r = sendmsg(write_fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      r = writev(write_fd_, iov, pieces);
    }
  } while (r < 0 && errno == EINTR);
  return r;
}

ssize_t FdLinePump::ReadIntoQueue() {
  uint8_t* first;
  uint8_t* second;
  std::size_t first_len, second_len;
  rx_.WritablePieces(first, first_len, second, second_len);
  if (packet_input_) return ReadPacketsIntoQueue(first, first_len, second, second_len);
  iovec iov[2] = {{first, first_len}, {second, second_len}};
  ssize_t r;
  do {
    r = readv(read_fd_, iov, second_len ? 2 : 1);
  } while (r < 0 && errno == EINTR);
  if (r > 0) rx_.Commit(std::size_t(r));
  return r;
}

ssize_t FdLinePump::ReadPacketsIntoQueue(uint8_t* first, std::size_t first_len, uint8_t* second,
                                         std::size_t second_len) {
  // Each read starts with a status byte; a status other than data comes
  // alone, and the data behind it is read at once, so that a flush and the
  // output it was reported with are seen as one.
  bool flushed = false;
  bool status_read = false;
  ssize_t r = 0;
  for (int reads = 0; reads < 2; ++reads) {
    uint8_t status = TIOCPKT_DATA;
    iovec iov[3] = {{&status, 1}, {first, first_len}, {second, second_len}};
    do {
      r = readv(read_fd_, iov, second_len ? 3 : 2);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) break;
    if (status == TIOCPKT_DATA) {
      output_seq_.store(++read_seq_);
      if (flushed) flush_seq_.store(read_seq_);
      rx_.Commit(std::size_t(r - 1));
      return r - 1;
    }
    status_read = true;
    if (status & TIOCPKT_FLUSHREAD) flushed = true;
  }
  // A status alone is progress, whatever the read behind it found.
  if (!status_read) return r;
  if (!flushed) return 1;
  flush_seq_.store(++read_seq_);
  // Nothing arrived for the UART to report: whoever waits for the flush is
  // woken directly.
  SignalWake();
  return 1;
}

bool FdLinePump::Transmit() {
  gathering_ = false;
  // Taken before the queue is looked at: an end noted after this finds the
  // bytes it ends in the queue next time round.
  const bool run_ended = run_ended_.load() && run_ended_.exchange(false);
  if (write_fd_ < 0 && options_.events_take_output && !discard_output_) {
    // The kind takes the output itself; EndOutputRun never sends for it, and
    // its handler may attach or detach a descriptor, so no lock is held.
    const uint8_t* first;
    const uint8_t* second;
    std::size_t first_len, second_len;
    const std::size_t total = tx_.ReadablePieces(first, first_len, second, second_len);
    if (total == 0) return false;
    std::size_t taken = events_.PumpOutput(first, first_len);
    if (taken == first_len && second_len) taken += events_.PumpOutput(second, second_len);
    tx_.Consume(taken);
    output_held_ = taken < total;
    if (taken) NotifyTxSpace();
    return taken > 0;
  }
  // EndOutputRun holds it only for one write that does not block.
  std::unique_lock lock(tx_mutex_);
  const std::size_t total = tx_.Count();
  if (total == 0) {
    gathered_ = false;  // EndOutputRun sent what was gathered
    lock.unlock();
    NotifyTxSpace();  // and maybe what a writer waits to hear
    return false;
  }
  if (write_fd_ < 0 || discard_output_) {
    // Nobody is there: the bytes go nowhere, as on a line without carrier,
    // so that no wait for output hangs on a peer that left.
    tx_.Consume(total);
    thrown_away_.fetch_add(total);
    lock.unlock();
    NotifyTxSpace();
    return true;
  }
  if (!write_ready_) {
    if (run_ended) run_ended_.store(true);  // still owed to these bytes
    return false;
  }
  if (total < kGatherBytes && !gathered_) {
    const long since = MonotonicNanoseconds() - last_write_ns_;
    if (since < (run_ended ? kRunGapNs : kStreamingNs)) {
      gathering_ = true;
      gather_ns_ = run_ended ? kRunGapNs - since : kGatherNs;
      if (run_ended) run_ended_.store(true);
      return false;
    }
  }
  gathered_ = false;
  const ssize_t r = WriteQueued();
  if (r > 0) {
    tx_.Consume(std::size_t(r));
    last_write_ns_ = MonotonicNanoseconds();
    if (std::size_t(r) < total) {
      write_ready_ = false;
      if (run_ended) run_ended_.store(true);
    }
    lock.unlock();
    NotifyTxSpace();
    return true;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    write_ready_ = false;
    return false;
  }
  // The far side is gone for writing: drop output from now on and let the
  // read side find the end of what it sent.
  discard_output_ = true;
  read_ready_ = true;
  return true;
}

bool FdLinePump::Receive() {
  if (read_fd_ < 0 || !read_ready_) return false;
  std::unique_lock lock(rx_mutex_);
  const std::size_t room = rx_.Room();
  // A nearly full queue waits for a good amount of room rather than taking
  // the far side's data a few bytes at a time.
  if (room < RxResumeRoom()) return false;
  ssize_t r;
  std::size_t asked;
  if (!options_.parmrk && !input_filter_) {
    asked = room;
    r = ReadIntoQueue();
  } else {
    asked = std::min(kStageSize, room - ParmrkDecoder::kMaxGrowth - kMarkGrowth);
    do {
      r = read(read_fd_, stage_.get(), asked);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && !options_.parmrk) {
      rx_.Push(decoded_.get(), events_.PumpFilterInput(stage_.get(), std::size_t(r), decoded_.get()));
    } else if (r > 0) {
      decoder_.SetMarkErrors(mark_errors_.load(std::memory_order_relaxed));
      std::size_t n = decoder_.Decode(stage_.get(), std::size_t(r), decoded_.get());
      counted_errors_ |= events_.PumpCountedErrors();
      if (n && counted_errors_) {
        n = AddErrorsToFirst(decoded_.get(), n, counted_errors_);
        counted_errors_ = 0;
      }
      rx_.Push(decoded_.get(), n);
    }
  }
  lock.unlock();
  if (r > 0) {
    if (std::size_t(r) < asked) read_ready_ = false;
    idle_read_.PumpRead();
    NotifyRx();
    return true;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    read_ready_ = false;
    return false;
  }
  // End of file or a dead descriptor (EIO from an unplugged device).
  Detach();
  events_.PumpHangup();
  return true;
}

int FdLinePump::IdleReadDescriptor() {
  const int fd = idle_read_.Descriptor();
  if (fd < 0 || rx_.Room() < RxResumeRoom()) return -1;
  idle_read_.BeginWait();
  return fd;
}

void FdLinePump::IdleReadEnd(bool ready) {
  idle_read_.EndWait();
  if (!ready) return;
  // Held: the pump is reading, and tells the idler itself.
  std::unique_lock lock(rx_mutex_, std::try_to_lock);
  if (!lock || read_fd_ < 0 || !idle_read_.IsOpen()) return;
  if (rx_.Room() < RxResumeRoom()) return;
  const ssize_t r = ReadIntoQueue();
  if (r > 0) {
    idle_read_.NoteRead();
    lock.unlock();
    if (idle_read_.TakePumpPoll()) Wake();
    NotifyRx();
    return;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // The end of the input, or a failure: the pump finds it again and says so.
  idle_read_.Close();
  lock.unlock();
  Wake();
}

void FdLinePump::Run() {
  while (!stop_.load()) {
    // A poke is heard even while data keeps the pump from going idle.
    if (poked_.load() && poked_.exchange(false)) {
      output_held_ = false;
      events_.PumpIdle();
    }
    const bool sent = Transmit();
    const bool received = Receive();
    if (sent || received) continue;
    // What the far side wrote before it ended is taken first: a child's
    // last reply must be in the queue before its exit is heard.
    if (aux_ready_) {
      aux_ready_ = false;
      events_.PumpAuxReady();
      continue;
    }
    const int64_t idle_ns = events_.PumpIdle();
    if (idle_ns == 0) continue;

    // Nothing to do at once: say what should wake us, look once more, sleep.
    // Gathering output: a short sleep that nothing needs to cut short.
    const bool gather = gathering_;
    gathering_ = false;
    // One look at the queue decides both: output that arrives after it
    // finds the kick armed.
    const bool tx_waiting = tx_.Count() > 0;
    // Output that came after Transmit looked, with no descriptor to wait
    // for: take it now.
    if (tx_waiting && (write_fd_ < 0 || discard_output_) && !output_held_) continue;
    if (!tx_waiting) {
      tx_kick_wanted_.store(true);
      if (tx_.Count() > 0) continue;
    }
    // Only this thread changes the descriptor and the discard flag.
    const int write_fd = write_fd_;
    const bool want_write = tx_waiting && !gather && write_fd_ >= 0 && !discard_output_;
    bool want_read = read_fd_ >= 0;
    int64_t yield_ns = 0;
    if (want_read) {
      switch (idle_read_.BeforePoll(yield_ns)) {
        case IdleReadHandoff::Turn::kPump:
          break;
        case IdleReadHandoff::Turn::kIdler:
          want_read = false;
          break;
        case IdleReadHandoff::Turn::kRenewed:
          continue;
        case IdleReadHandoff::Turn::kEnded:
          read_ready_ = true;
          continue;
      }
    }
    if (want_read && rx_.Room() < RxResumeRoom()) {
      rx_space_wanted_.store(true);
      if (rx_.Room() >= RxResumeRoom()) continue;
      want_read = false;
    }

    pollfd fds[4 + kMaxWatches];
    int n = 0;
    fds[n++] = {wake_fd_, POLLIN, 0};
    int read_slot = -1, write_slot = -1, aux_slot = -1;
    if (want_read) {
      read_slot = n;
      fds[n++] = {read_fd_, POLLIN, 0};
    }
    if (want_write) {
      if (read_slot >= 0 && write_fd == read_fd_) {
        fds[read_slot].events |= POLLOUT;
        write_slot = read_slot;
      } else {
        write_slot = n;
        fds[n++] = {write_fd, POLLOUT, 0};
      }
    }
    if (aux_fd_ >= 0) {
      aux_slot = n;
      fds[n++] = {aux_fd_, POLLIN, 0};
    }
    const int first_watch = n;
    for (const Watched& w : watches_) {
      if (w.fd >= 0) fds[n++] = {w.fd, w.events, 0};
    }
    // An end of run arriving meanwhile cuts a long gather short.
    const bool long_gather = gather && gather_ns_ == kGatherNs;
    if (long_gather) {
      gather_wait_.store(true);
      if (run_ended_.load()) {
        gather_wait_.store(false);
        continue;
      }
    }
    timespec gather_for{0, gather_ns_};
    timespec idle_for{time_t(idle_ns / 1'000'000'000), long(idle_ns % 1'000'000'000)};
    const timespec* timeout = gather ? &gather_for : nullptr;
    if (idle_ns > 0 && (!gather || idle_ns < gather_ns_)) timeout = &idle_for;
    timespec yield_for{0, long(yield_ns)};
    if (yield_ns > 0 && (!timeout || yield_ns < int64_t(timeout->tv_sec) * 1'000'000'000 + timeout->tv_nsec)) {
      timeout = &yield_for;
    }
    if (read_slot >= 0) idle_read_.PollBegin();
    const int ready = ppoll(fds, nfds_t(n), timeout, nullptr);
    if (read_slot >= 0) idle_read_.PollEnd();
    if (gather) {
      gather_wait_.store(false);
      gathered_ = true;
    }
    if (ready <= 0) continue;  // gathered, or EINTR
    if (fds[0].revents) DrainWakeups();
    const short trouble = POLLHUP | POLLERR | POLLNVAL;
    if (read_slot >= 0) {
      // Input the idler woke for too is taken by it without a hop through
      // this thread; it is ours if still there after a while.
      const short revents = fds[read_slot].revents;
      if (revents & trouble) {
        read_ready_ = true;
      } else if (!idle_read_.LeaveToIdler() && (revents & POLLIN)) {
        read_ready_ = true;
      }
    }
    if (write_slot >= 0 && (fds[write_slot].revents & (POLLOUT | trouble))) {
      std::lock_guard lock(tx_mutex_);
      write_ready_ = true;
    }
    if (aux_slot >= 0 && fds[aux_slot].revents) {
      aux_ready_ = true;
      // One more read even without POLLIN: it waits for output the kernel
      // has not yet handed over to the master.
      if (read_fd_ >= 0) read_ready_ = true;
    }
    for (int i = first_watch; i < n; ++i) {
      if (!fds[i].revents) continue;
      // A handler may have stopped watching a descriptor (or reused its
      // number) since the poll.
      for (const Watched& w : watches_) {
        if (w.fd == fds[i].fd && w.events == fds[i].events) {
          events_.PumpWatchReady(fds[i].fd, fds[i].revents);
          break;
        }
      }
    }
  }
}

}  // namespace talvern::platform
