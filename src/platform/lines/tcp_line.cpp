// "tcp:HOST:PORT" and "listen:[ADDR:]PORT": a byte stream over TCP. Carrier
// is the connection: it drops when the peer goes away, and a listener then
// takes the next caller.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/lines/host_line_kinds.h"
#include "platform/lines/host_port.h"
#include "platform/lines/pumped_line.h"

namespace talvern::platform {
namespace {

// The limit holds for each address tried, not for the whole opening: a name with three silent
// addresses can keep OpenTcpLine busy for about 30 seconds.
constexpr int kConnectTimeoutMs = 10000;

// Dialled and accepted sockets both pass through here. TCP_NODELAY sends small writes at once
// instead of holding them back to be merged, and keepalive lets an idle connection notice in time
// that its peer has vanished.
void TuneConnection(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string AddressText(const sockaddr* sa) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  std::string text;
  if (sa->sa_family == AF_INET6) {
    text.append(1, '[').append(host).append(1, ']');
  } else {
    text.append(host);
  }
  return text.append(1, ':').append(port);
}

// Connects with a time-out, so an unreachable host cannot hang the caller.
int ConnectWithTimeout(const addrinfo* ai, std::string& reason) {
  const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      reason = std::strerror(errno);
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, kConnectTimeoutMs);
    } while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means only that the attempt has ended, well or badly; SO_ERROR tells which. A poll
    // result of 0 is the time-out, which the socket itself has not recorded, so the error is
    // supplied here.
    if (r == 0) {
      err = ETIMEDOUT;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      reason = std::strerror(err);
      close(fd);
      return -1;
    }
  }
  TuneConnection(fd);
  return fd;
}

// Alternates between two states. While waiting, conn_fd_ is -1 and the listening socket is the
// pump's auxiliary descriptor; during a call, the connection is attached and the listening socket
// is not watched. PumpAuxReady and PumpHangup make the two transitions. The object owns both
// descriptors.
class ListenLine final : public PumpedLine {
 public:
  ListenLine(std::string description, int listen_fd)
      : PumpedLine(std::move(description), kNoModemLines), listen_fd_(listen_fd) {}
  ~ListenLine() override {
    // The pump stops first because its callbacks accept on listen_fd_ and replace conn_fd_.
    StopPump();
    if (conn_fd_ >= 0) close(conn_fd_);
    close(listen_fd_);
  }
  std::size_t HostUnsent() const override { return KernelOutputQueue(conn_fd_.load()); }
  bool Start(std::string& error) {
    pump_.SetAuxDescriptor(listen_fd_);
    return pump_.Start(error);
  }

 protected:
  void PumpAuxReady() override {
    // The listening socket is non-blocking, so a caller who vanishes between the wake-up and this
    // call cannot stall the pump.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // the caller gave up already; keep listening
    TuneConnection(fd);
    conn_fd_ = fd;
    // One caller at a time; the next waits in the backlog.
    pump_.SetAuxDescriptor(-1);
    pump_.Attach(fd, fd);
    // The previous caller's end reason is cleared before carrier rises, so it is not taken for
    // this call's.
    SetEndReason({});
    SetCarrier(true);
  }
  void PumpHangup() override {
    // The exchange happens before the close, so a later HostUnsent finds -1 and not a number the
    // kernel may have reused.
    close(conn_fd_.exchange(-1));
    SetEndReason("the caller left; waiting for the next");
    SetCarrier(false);
    // Listening resumes last, so the drop of carrier is reported before a waiting caller can raise
    // it again.
    pump_.SetAuxDescriptor(listen_fd_);
  }

 private:
  int listen_fd_;
  std::atomic<int> conn_fd_{-1};
};

// On success the caller owns the result list and must release it with freeaddrinfo; on failure
// there is nothing to release.
bool Resolve(const std::string& host, const std::string& port, bool passive, addrinfo*& result,
             std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE | AI_NUMERICSERV : AI_NUMERICSERV;
  const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
  if (r != 0) {
    // EAI_SYSTEM says only that a system call failed; the cause is in errno.
    reason = r == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(r);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<HostLine> OpenTcpLine(std::string_view host_port, std::string& error) {
  HostPort target;
  if (!ParseHostPort(host_port, HostPortRules{}, target)) {
    error = "tcp:" + std::string(host_port) + ": expected tcp:HOST:PORT";
    return nullptr;
  }
  addrinfo* list = nullptr;
  std::string reason;
  if (!Resolve(target.host, std::to_string(target.port), false, list, reason)) {
    error = "tcp:" + std::string(host_port) + ": " + reason;
    return nullptr;
  }
  int fd = -1;
  // Addresses are tried in the resolver's order until one connects. If none does, reason holds the
  // failure of the last one.
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) fd = ConnectWithTimeout(ai, reason);
  freeaddrinfo(list);
  if (fd < 0) {
    error = "tcp:" + std::string(host_port) + ": " + reason;
    return nullptr;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  return MakeDescriptorLine(fd, "tcp " + AddressText(reinterpret_cast<sockaddr*>(&peer)), error);
}

std::unique_ptr<HostLine> OpenListenLine(std::string_view address_port, std::string& error) {
  HostPort wanted;
  if (!ParseHostPort(address_port, kListenerRules, wanted)) {
    error = "listen:" + std::string(address_port) + ": expected listen:[ADDR:]PORT";
    return nullptr;
  }
  addrinfo* list = nullptr;
  std::string reason;
  if (!Resolve(wanted.host, std::to_string(wanted.port), true, list, reason)) {
    error = "listen:" + std::string(address_port) + ": " + reason;
    return nullptr;
  }
  int fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    const int one = 1;
    // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 1) != 0) {
      reason = std::strerror(errno);
      close(fd);
      // The loop runs on only while fd is negative, so a closed descriptor must not stay in it.
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) {
    error = "listen:" + std::string(address_port) + ": " + reason;
    return nullptr;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // The line owns fd from here on: if Start fails, its destructor closes the socket.
  auto line = std::make_unique<ListenLine>("listen " + AddressText(reinterpret_cast<sockaddr*>(&local)), fd);
  if (!line->Start(error)) return nullptr;
  return line;
}

}  // namespace talvern::platform
