#pragma once
// Moves bytes between a host descriptor and a line's two queues on a thread
// of its own. The thread blocks in poll() on the descriptors and an eventfd;
// it reads and writes in large chunks, stops reading while the receive queue
// is full (the far side is held back, nothing is dropped), and is woken only
// when the other side has given it something to do, so an idle line costs
// nothing. A plain line's input may also be read by the program's own
// thread while it idles (IdleInput), which then needs no word from the pump.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/lines/byte_ring.h"
#include "platform/lines/host_line.h"
#include "platform/lines/idle_read_handoff.h"
#include "platform/lines/parmrk_decoder.h"
#include "platform/support/bios_ticks.h"

namespace talvern::platform {

// What the kind of line does when its descriptors change state. Called on
// the pump thread, which is the only thread that may then call Attach,
// Detach and SetAuxDescriptor.
class PumpEvents {
 public:
  virtual ~PumpEvents() = default;
  // The descriptor reached end of file or failed; the pump has stopped using
  // it and discards output until something is attached again.
  virtual void PumpHangup() = 0;
  // After each read of a line with PARMRK marks: errors the kernel only
  // counted since the last call (line_error bits), for the next byte.
  virtual uint8_t PumpCountedErrors() { return 0; }
  // The auxiliary descriptor is readable (a waiting connection, a child that
  // ended). The handler must clear that state or unset the descriptor.
  virtual void PumpAuxReady() {}

  // For a line that is more than a descriptor (the virtual modem):
  // A watched descriptor (FdLinePump::Watch) has `revents`.
  virtual void PumpWatchReady(int /*fd*/, short /*revents*/) {}
  // With PumpOptions::events_take_output and no write descriptor: queued
  // output; returns how much was taken. Taking less holds the rest until
  // the next Poke.
  virtual std::size_t PumpOutput(const uint8_t* /*data*/, std::size_t n) { return n; }
  // While SetInputFilter is on: shapes `n` bytes read into at most `n` + 1
  // bytes at `out` (one may be held from the read before); returns how many.
  virtual std::size_t PumpFilterInput(const uint8_t* in, std::size_t n, uint8_t* out);
  // The pump is about to sleep: the line's own timers. Returns nanoseconds
  // until it wants to be asked again, -1 for not until something happens,
  // 0 to have the pump look at its queues and descriptors again first.
  virtual int64_t PumpIdle() { return -1; }
};

struct PumpOptions {
  std::size_t rx_capacity = 256 * 1024;
  std::size_t tx_capacity = 256 * 1024;
  // Input carries PARMRK marks (a serial device).
  bool parmrk = false;
  // Output goes to PumpOutput while no write descriptor is attached.
  bool events_take_output = false;
  // Input may be shaped by PumpFilterInput (SetInputFilter).
  bool filter_input = false;
};

class FdLinePump final : private IdleInput {
 public:
  FdLinePump(PumpEvents& events, const PumpOptions& options);
  ~FdLinePump();
  FdLinePump(const FdLinePump&) = delete;
  FdLinePump& operator=(const FdLinePump&) = delete;

  // False when the eventfd or the thread cannot be made.
  bool Start(std::string& error);
  // Ends the thread; no event or listener call follows. Idempotent.
  void Stop();

  // Before Start, or on the pump thread. The pump does not own descriptors.
  void Attach(int read_fd, int write_fd);
  void Detach();
  void SetAuxDescriptor(int fd);
  // Output is thrown away while on (a peer that went away), even attached.
  void SetDiscardOutput(bool on);
  // Waits for `events` on `fd` besides the attached ones (PumpWatchReady);
  // 0 stops. At most kMaxWatches at a time.
  static constexpr int kMaxWatches = 3;
  void Watch(int fd, short events);
  void SetInputFilter(bool on) { input_filter_ = on && options_.filter_input; }
  // Before Start: the read descriptor is a pty master in packet mode
  // (TIOCPKT), whose reads say when the child emptied its input queue.
  void SetPacketInput(bool on) { packet_input_ = on && !options_.parmrk && !options_.filter_input; }
  bool PacketInput() const { return packet_input_; }
  // With packet input: the child has emptied its input since it last wrote
  // (see HostLine::FarInputFlushed). Any thread.
  bool FarInputFlushed() const { return flush_seq_.load() >= output_seq_.load(); }
  // Bytes the line makes itself (a modem's answers), queued as if received.
  // On the pump thread of a line that filters its input, so that nobody else
  // fills the queue meanwhile.
  std::size_t Deliver(const uint8_t* data, std::size_t n);

  // Any thread; see HostLine.
  void SetListener(LineListener* listener);
  // With `run_end_follows`, output short of a gathering's worth waits for
  // EndOutputRun rather than waking the pump.
  std::size_t Write(const uint8_t* data, std::size_t n, bool run_end_follows = false);
  std::size_t TxQueued() const { return tx_.Count(); }
  // Bytes written while nobody was there (see SetDiscardOutput), which no
  // far end ever read. Any thread.
  std::size_t ThrownAway() const { return thrown_away_.load(); }
  // What is queued goes out without waiting for more (see HostLine).
  void EndOutputRun();
  // Empties the transmit queue, and a terminal descriptor's output queue
  // (see HostLine).
  void DiscardOutput();
  std::size_t Read(uint8_t* data, std::size_t max, uint8_t& errors);
  std::size_t RxAvailable() const { return rx_.Count(); }
  // Caps the bytes the transmit queue accepts (a slow device should not
  // hold seconds of output); 0 means the whole queue.
  void SetTxLimit(std::size_t bytes) { tx_limit_.store(bytes, std::memory_order_relaxed); }
  // What a PARMRK mark stands for (line_error bits).
  void SetMarkErrors(uint8_t errors) { mark_errors_.store(errors, std::memory_order_relaxed); }

  // Tells the listener about changed modem lines (any thread).
  void NotifySignals(uint8_t deltas);
  // Has the pump call PumpIdle and offer held output again soon (any thread).
  void Poke() {
    poked_.store(true);
    Wake();
  }

 private:
  void Run();
  // Input read without the pump's help, by a thread in its idle call.
  bool TakesIdleInput() const { return !options_.parmrk && !options_.filter_input; }
  int IdleReadDescriptor() override;
  void IdleReadEnd(bool ready) override;
  bool Transmit();
  // Writes what the transmit queue holds (tx_mutex_ held); the system call's result.
  ssize_t WriteQueued();
  // Reads into all the receive queue's room (rx_mutex_ held); the system
  // call's result.
  ssize_t ReadIntoQueue();
  // ReadIntoQueue for packet input, into the queue's room at `first`, `second`.
  ssize_t ReadPacketsIntoQueue(uint8_t* first, std::size_t first_len, uint8_t* second, std::size_t second_len);
  bool Receive();
  void Wake();
  void DrainWakeups();
  void NotifyRx();
  void NotifyTxSpace();
  void AfterRxConsumed();
  // Room the receive queue needs before the pump reads again.
  std::size_t RxResumeRoom() const { return rx_.Capacity() / 4; }
  // What the transmit queue accepts now, under its limit; and the room a
  // writer that found it full waits for.
  std::size_t TxLimit() const;
  std::size_t TxRoom() const;
  std::size_t TxResumeRoom() const { return TxLimit() / 4; }

  PumpEvents& events_;
  const PumpOptions options_;
  ByteRing rx_;
  ByteRing tx_;

  // The receive queue's producer end and the read descriptor: the pump's,
  // and an idler's while it holds the mutex. Only the pump thread changes
  // the descriptor (under the mutex), so its own reads need none.
  std::mutex rx_mutex_;
  int read_fd_ = -1;
  // Who reads read_fd_ while an idler may.
  IdleReadHandoff idle_read_;
  bool idle_input_added_ = false;
  bool packet_input_ = false;
  // Packet input: each read that brought the child's output or its flush
  // takes the next number (under the mutex); a flush read together with
  // output takes the output's, as the kernel does not say which came first.
  uint64_t read_seq_ = 0;
  std::atomic<uint64_t> output_seq_{0};
  std::atomic<uint64_t> flush_seq_{0};

  // Pump thread state.
  int aux_fd_ = -1;
  bool read_ready_ = true;
  bool aux_ready_ = false;
  bool input_filter_ = false;
  bool output_held_ = false;  // PumpOutput took less; wait for a Poke
  struct Watched {
    int fd = -1;
    short events = 0;
  };
  Watched watches_[kMaxWatches];
  // The writing side and the transmit queue's consumer end: the pump's, and
  // EndOutputRun's while it holds the mutex. Only the pump thread changes
  // the descriptor and the discard flag (under the mutex), so its own reads
  // of them need none.
  std::mutex tx_mutex_;
  int write_fd_ = -1;
  std::atomic<std::size_t> thrown_away_{0};
  bool discard_output_ = false;
  bool write_is_socket_ = false;
  bool write_ready_ = true;
  long last_write_ns_ = 0;
  bool gathering_ = false;
  bool gathered_ = false;
  long gather_ns_ = 0;
  ParmrkDecoder decoder_;
  uint8_t counted_errors_ = 0;
  std::unique_ptr<uint8_t[]> stage_;
  std::unique_ptr<uint8_t[]> decoded_;

  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> poked_{false};
  // Set by the pump before it sleeps, taken by the side that must wake it.
  std::atomic<bool> tx_kick_wanted_{false};
  std::atomic<bool> rx_space_wanted_{false};
  // Set by Write when the queue filled; the pump reports room once.
  std::atomic<bool> tx_space_wanted_{false};
  // Set by EndOutputRun, taken by the pump before it decides to gather; the
  // pump sets gather_wait_ while it sleeps gathering, so the end cuts it short.
  std::atomic<bool> run_ended_{false};
  std::atomic<bool> gather_wait_{false};
  std::atomic<std::size_t> tx_limit_{0};
  std::atomic<uint8_t> mark_errors_{line_error::kFraming};

  std::mutex listener_mutex_;
  LineListener* listener_ = nullptr;
};

}  // namespace talvern::platform
