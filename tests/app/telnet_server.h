#pragma once
// A small telnet server for end-to-end tests, on 127.0.0.1 in a thread of
// the test: it takes one caller, opens with WILL ECHO, WILL SGA, DO TTYPE,
// WILL BINARY and DO BINARY, asks for the terminal type once the caller
// agrees, and runs a session program on a pty (through socat) with the
// call's data: 0xFF doubled towards the caller, commands taken out of what
// the caller sends. A raw server sends `payload` as it is once it hears
// from the caller (after a greeting), and records what arrives. What the caller negotiated lands in files of `dir`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace talvern::e2e {

class TelnetServer {
 public:
  struct Options {
    bool telnet = true;
    std::string session;  // shell words run on a pty in `dir`; empty: none
    std::string payload;  // sent raw first (a raw server)
  };

  TelnetServer(std::string dir, Options options) : dir_(std::move(dir)), options_(std::move(options)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TelnetServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  TelnetServer(const TelnetServer&) = delete;
  TelnetServer& operator=(const TelnetServer&) = delete;

  int port() const { return port_; }

 private:
  static constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
  static constexpr uint8_t kBinary = 0, kEcho = 1, kSga = 3, kTtype = 24;

  void Note(const std::string& file, const std::string& text) {
    std::ofstream(dir_ + "/" + file, std::ios::app | std::ios::binary) << text;
  }

  static bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The session program with pipes to and from it; its pid.
  pid_t Spawn(int& to_child, int& from_child) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    const std::string command = "cd '" + dir_ + "' && exec socat - EXEC:\"" + options_.session +
                                "\",pty,raw,echo=0,setsid,ctty";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    from_child = out[0];
    return pid;
  }

  // Takes the caller's bytes: data for the session, negotiation noted.
  void FromCaller(int client, const uint8_t* p, std::size_t n, std::string& data) {
    for (std::size_t i = 0; i < n; ++i) {
      const uint8_t c = p[i];
      switch (state_) {
        case 0:
          if (c == kIac) state_ = 1; else data.push_back(static_cast<char>(c));
          break;
        case 1:
          if (c == kIac) {
            data.push_back(static_cast<char>(kIac));
            state_ = 0;
          } else if (c >= kWill) {
            verb_ = c;
            state_ = 2;
          } else if (c == kSb) {
            sub_.clear();
            state_ = 3;
          } else {
            state_ = 0;
          }
          break;
        case 2: {
          static const char* const kVerbs[] = {"WILL", "WONT", "DO", "DONT"};
          Note("negotiation", std::string(kVerbs[verb_ - kWill]) + " " + std::to_string(c) + "\n");
          if (verb_ == kWill && c == kTtype && !asked_type_) {
            asked_type_ = true;
            SendAll(client, std::string{char(kIac), char(kSb), char(kTtype), 1, char(kIac), char(kSe)});
          }
          state_ = 0;
          break;
        }
        case 3:
          if (c == kIac) state_ = 4; else sub_.push_back(static_cast<char>(c));
          break;
        case 4:
          if (c == kSe) {
            if (sub_.size() > 2 && static_cast<uint8_t>(sub_[0]) == kTtype) Note("ttype", sub_.substr(2) + "\n");
            state_ = 0;
          } else {
            sub_.push_back(static_cast<char>(c));
            state_ = 3;
          }
          break;
      }
    }
  }

  void Serve() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    if (!options_.telnet) {
      SendAll(client, "hello-raw\r\n");
    } else {
      SendAll(client, std::string{char(kIac), char(kWill), char(kEcho), char(kIac), char(kWill), char(kSga),
                                  char(kIac), char(kDo), char(kTtype), char(kIac), char(kWill), char(kBinary),
                                  char(kIac), char(kDo), char(kBinary)});
    }
    int to_child = -1, from_child = -1;
    const pid_t child = options_.session.empty() ? -1 : Spawn(to_child, from_child);
    char buffer[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {from_child, POLLIN, 0}};
      if (::poll(p, from_child >= 0 ? 2 : 1, 100) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (!options_.telnet) {
          Note("received", std::string(buffer, static_cast<std::size_t>(n)));
          if (!payload_sent_) SendAll(client, options_.payload);
          payload_sent_ = true;
          continue;
        }
        std::string data;
        FromCaller(client, reinterpret_cast<const uint8_t*>(buffer), static_cast<std::size_t>(n), data);
        if (to_child >= 0 && !data.empty() && !WriteAll(to_child, data)) break;
        if (to_child < 0 && !data.empty()) Note("received", data);
      }
      if (from_child >= 0 && p[1].revents) {
        const ssize_t n = ::read(from_child, buffer, sizeof buffer);
        if (n <= 0) break;  // the session ended: so does the call
        std::string out;
        for (ssize_t i = 0; i < n; ++i) {
          out.push_back(buffer[i]);
          if (static_cast<uint8_t>(buffer[i]) == kIac) out.push_back(static_cast<char>(kIac));
        }
        if (!SendAll(client, out)) break;
      }
    }
    ::close(client);
    if (child > 0) {
      ::close(to_child);
      ::close(from_child);
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
  }

  std::string dir_;
  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int state_ = 0;
  uint8_t verb_ = 0;
  std::string sub_;
  bool asked_type_ = false;
  bool payload_sent_ = false;
};

}  // namespace talvern::e2e
