// Throughput of the virtual modem's data mode through a loopback echo
// server, and the processor time it takes while idle (online and on hook).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/vmodem/virtual_modem.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvern::platform::HostLine;

// User plus system time of the whole process, so work on every thread counts, the echo server's
// included.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Polls until n bytes have come or the time is up; a short result is the only sign of a time-out.
// Reads take up to 4096 bytes, so it can return more than n.
std::string ReadFor(HostLine& line, std::size_t n, double seconds) {
  std::string got;
  uint8_t buffer[4096];
  uint8_t errors;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (got.size() < n && Clock::now() < deadline) {
    const std::size_t k = line.Read(buffer, sizeof buffer, errors);
    if (k == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    got.append(reinterpret_cast<char*>(buffer), k);
  }
  return got;
}

}  // namespace

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the system picks a free port; getsockname reads it back for the
  // dial command.
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  socklen_t length = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::thread echo([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      for (ssize_t sent = 0; sent < n;) {
        // send may take only part of the buffer, hence the loop; MSG_NOSIGNAL makes a closed
        // connection an error return instead of a signal that ends the process.
        const ssize_t k = send(fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += k;
      }
    }
    close(fd);
  });

  std::string error;
  auto line = talvern::platform::MakeVirtualModemLine("", error);
  if (!line) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const double idle_start = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_on_hook = CpuSeconds() - idle_start;

  const std::string dial = "ATD127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "\r";
  line->Write(reinterpret_cast<const uint8_t*>(dial.data()), dial.size());
  // With a five-digit port the command is 19 characters, so this waits for 37 bytes or five
  // seconds. Reply bytes left unread would come ahead of the echoed data and spoil the comparison
  // below.
  if (ReadFor(*line, dial.size() + 18, 5).find("CONNECT") == std::string::npos) {
    std::fprintf(stderr, "no CONNECT\n");
    return 1;
  }

  constexpr std::size_t kTotal = 64 << 20;
  std::string block(4096, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  // Writing has its own thread so that main can drain the echo meanwhile; otherwise the buffers on
  // the way round could fill and stall the transfer.
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < kTotal) {
      const std::size_t k = line->Write(reinterpret_cast<const uint8_t*>(block.data()), block.size());
      sent += k;
      if (k == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done = true;
  });
  const std::string back = ReadFor(*line, kTotal, 120);
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The length is checked first, so each comparison covers a full block: 64 MiB is 16384 blocks of
  // 4096 bytes.
  bool same = back.size() == kTotal;
  for (std::size_t i = 0; same && i < kTotal; i += block.size()) same = back.compare(i, block.size(), block) == 0;

  const double online_start = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_online = CpuSeconds() - online_start;

  std::printf("data mode echo: %zu MiB in %.2f s = %.1f MiB/s each way, %s\n", kTotal >> 20, seconds,
              (kTotal >> 20) / seconds, same ? "intact" : "CORRUPTED");
  std::printf("idle CPU: on hook %.1f ms per 2 s, online %.1f ms per 2 s\n", idle_on_hook * 1000,
              idle_online * 1000);
  // The line goes first because the echo thread stays in recv until the connection ends, and join
  // would wait for it.
  line.reset();
  shutdown(listener, SHUT_RDWR);
  echo.join();
  close(listener);
  return same ? 0 : 1;
}
