/*
 * Owns a listening socket and at most one waiting caller, and keeps the timing of the ring signal.
 * Accept takes a caller in and makes the first ring due at once; RingStarts and RingEnds then move
 * the signal on whenever the time passed to them has reached a deadline, and NextDeadline tells
 * when to ask again. Answer gives the socket away, while Drop closes it.
 */
#include "platform/vmodem/modem_answerer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace talvern::platform {
namespace {

constexpr int64_t kRingIntervalNs = 2'000'000'000;
constexpr int64_t kRingPulseNs = 1'000'000'000;

}  // namespace

ModemAnswerer::~ModemAnswerer() {
  Drop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool ModemAnswerer::Listen(const std::string& address, uint16_t port, std::string& error) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    error = "virtual modem: not an address to listen on: " + address;
    return false;
  }
  listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(listen_fd_, 4) != 0) {
    error = "virtual modem: cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  // Asks the socket for its port, because a requested port of 0 is replaced by one the system
  // picks.
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  address_ = address;
  return true;
}

bool ModemAnswerer::Accept(bool busy, int64_t now) {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  // The connection is accepted before it is refused, so that it leaves the queue and the listener
  // stops being readable.
  if (busy || caller_ >= 0) {
    ::close(fd);
    return false;
  }
  caller_ = fd;
  next_ring_ = now;
  return true;
}

int ModemAnswerer::Answer() {
  ring_on_ = false;
  // The caller's socket now belongs to whoever called this; clearing the field keeps Drop from
  // closing it. Gives -1 if nobody is waiting.
  return std::exchange(caller_, -1);
}

void ModemAnswerer::Drop() {
  if (caller_ >= 0) ::close(std::exchange(caller_, -1));
  ring_on_ = false;
}

bool ModemAnswerer::RingStarts(int64_t now) {
  if (caller_ < 0 || now < next_ring_) return false;
  ring_on_ = true;
  ring_off_at_ = now + kRingPulseNs;
  // Both times count from the actual `now`, so a late call does not bring a burst of missed rings.
  // A ring at 10 s ends at 11 s and the next is due at 12 s.
  next_ring_ = now + kRingIntervalNs;
  return true;
}

bool ModemAnswerer::RingEnds(int64_t now) {
  if (!ring_on_ || now < ring_off_at_) return false;
  ring_on_ = false;
  return true;
}

int64_t ModemAnswerer::NextDeadline() const {
  int64_t next = -1;
  if (caller_ >= 0) next = next_ring_;
  // -1 means no deadline, so it must not enter the minimum.
  if (ring_on_) next = next < 0 ? ring_off_at_ : std::min(next, ring_off_at_);
  return next;
}

}  // namespace talvern::platform
