/*
 * Turns a dialled number into a connected, non-blocking TCP socket. ParseDialString splits the
 * text into host, port and protocol. Start resolves a numeric address in place and passes a name
 * to a detached thread, which shares a Lookup with the dialer; Continue collects that lookup or
 * the result of a pending connect. Both end in TryNextAddress, which walks the address list until
 * one attempt succeeds or is under way. The socket belongs to the dialer until TakeSocket hands it
 * over or Cancel closes it.
 */
#include "platform/vmodem/modem_dialer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/lines/host_port.h"

namespace talvern::platform {
namespace {

// Folds the case of `s` alone, so `prefix` must be given in upper case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = (s[i] >= 'a' && s[i] <= 'z') ? static_cast<char>(s[i] - 32) : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

constexpr HostPortRules kDialRules{"", 23, false};

}  // namespace

// Shared by the dialer and the helper thread, which may finish after the
// dialer has given up on it, or is gone.
struct ModemDialer::Lookup {
  std::mutex mutex;
  bool done = false;
  addrinfo* result = nullptr;
  std::function<void()> wake;  // cleared when the dialer gives up
  // Frees a list nobody collected, on whichever thread lets go of the last reference.
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
  }
};

bool ParseDialString(std::string_view number, DialTarget& target) {
  target.protocol = DialProtocol::kDetect;
  if (StartsWithNoCase(number, "TELNET:")) {
    target.protocol = DialProtocol::kTelnet;
    number.remove_prefix(7);
  } else if (StartsWithNoCase(number, "RAW:")) {
    target.protocol = DialProtocol::kRaw;
    number.remove_prefix(4);
  }
  HostPort address;
  if (!ParseHostPort(number, kDialRules, address)) return false;
  target.host = std::move(address.host);
  target.port = address.port;
  return true;
}

ModemDialer::~ModemDialer() { Cancel(); }

ModemDialer::Outcome ModemDialer::Start(const DialTarget& target) {
  Cancel();
  refused_ = false;
  const std::string port = std::to_string(target.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With AI_NUMERICHOST the call asks no name server, so it returns at once: a numeric address
  // passes, a name fails and goes on to the helper thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &addrs_) == 0) {
    next_addr_ = addrs_;
    return TryNextAddress();
  }
  // A failed getaddrinfo leaves no list to rely on, and FreeAddresses would free whatever this
  // still held.
  addrs_ = nullptr;
  auto lookup = std::make_shared<Lookup>();
  lookup->wake = wake_;
  try {
    std::thread([lookup, host = target.host, port] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      std::lock_guard lock(lookup->mutex);
      lookup->result = rc == 0 ? found : nullptr;
      lookup->done = true;
      // Called with the lock held: Cancel takes the same lock to clear `wake`, so once Cancel is
      // through, this thread no longer calls into the dialer's owner.
      if (lookup->wake) lookup->wake();
    }).detach();
  } catch (const std::system_error&) {
    return Outcome::kFailed;
  }
  lookup_ = std::move(lookup);
  return Outcome::kWaiting;
}

ModemDialer::Outcome ModemDialer::Continue() {
  if (lookup_) {
    addrinfo* found = nullptr;
    {
      std::lock_guard lock(lookup_->mutex);
      if (!lookup_->done) return Outcome::kWaiting;
      // Takes the list out of the Lookup, whose destructor would otherwise free it under the
      // dialer.
      found = std::exchange(lookup_->result, nullptr);
    }
    lookup_.reset();
    if (found == nullptr) return Outcome::kFailed;  // the name does not resolve
    addrs_ = found;
    next_addr_ = addrs_;
    return TryNextAddress();
  }
  if (sock_ < 0) return Outcome::kFailed;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(sock_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    // A connection reset straight away leaves no peer behind.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) {
      FreeAddresses();
      return Outcome::kConnected;
    }
  }
  if (error == EINPROGRESS || error == EALREADY) return Outcome::kWaiting;
  if (error == ECONNREFUSED) refused_ = true;
  ::close(std::exchange(sock_, -1));
  return TryNextAddress();
}

ModemDialer::Outcome ModemDialer::TryNextAddress() {
  while (next_addr_ != nullptr) {
    const addrinfo* ai = next_addr_;
    // Moves on before the attempt, so a later Continue resumes with the following address.
    next_addr_ = ai->ai_next;
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      sock_ = fd;
      FreeAddresses();
      return Outcome::kConnected;
    }
    if (errno == EINPROGRESS) {
      sock_ = fd;
      return Outcome::kWaiting;
    }
    if (errno == ECONNREFUSED) refused_ = true;
    ::close(fd);
  }
  FreeAddresses();
  // One refusal is enough: a refused first address and an unreachable second give kRefused.
  return refused_ ? Outcome::kRefused : Outcome::kFailed;
}

int ModemDialer::TakeSocket() { return std::exchange(sock_, -1); }

void ModemDialer::FreeAddresses() {
  if (addrs_) ::freeaddrinfo(addrs_);
  addrs_ = nullptr;
  next_addr_ = nullptr;
}

void ModemDialer::Cancel() {
  FreeAddresses();
  if (lookup_) {
    std::lock_guard lock(lookup_->mutex);
    lookup_->wake = nullptr;  // a lookup still running frees its own result
  }
  lookup_.reset();
  if (sock_ >= 0) ::close(std::exchange(sock_, -1));
}

}  // namespace talvern::platform
