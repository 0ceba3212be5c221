#pragma once
// Answering: the modem listens on a TCP address; a caller there rings it
// (RI pulses for a second every two seconds) until the computer answers,
// the modem answers by itself, or the caller gives up. One call at a time:
// a caller while the modem is busy is turned away.
#include <cstdint>
#include <string>

namespace talvern::platform {

class ModemAnswerer {
 public:
  ModemAnswerer() = default;
  ~ModemAnswerer();
  ModemAnswerer(const ModemAnswerer&) = delete;
  ModemAnswerer& operator=(const ModemAnswerer&) = delete;

  // A numeric address; port 0 takes any free port.
  bool Listen(const std::string& address, uint16_t port, std::string& error);
  // -1 when not listening.
  int listen_fd() const { return listen_fd_; }
  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  // The listener is readable: the caller rings from `now` on, unless the
  // modem is `busy` or a call already rings. True when it rings.
  bool Accept(bool busy, int64_t now);
  // The waiting call (watch it for the caller giving up), -1 if none.
  int caller() const { return caller_; }
  // Hands the call over; the ringing stops.
  int Answer();
  // Hangs up on the caller.
  void Drop();

  // RI is up.
  bool ringing() const { return ring_on_; }
  // A ring begins at `now` (say RING, count it).
  bool RingStarts(int64_t now);
  // The ring pulse is over at `now` (RI drops).
  bool RingEnds(int64_t now);
  // When one of those is next due; -1 for never.
  int64_t NextDeadline() const;

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string address_;
  int caller_ = -1;
  bool ring_on_ = false;
  int64_t next_ring_ = 0;
  int64_t ring_off_at_ = 0;
};

}  // namespace talvern::platform
