// Latency of one byte out and back: the port program writes a byte through
// UartCommPort and waits for it with ReadCharWait while a thread at the far
// end of a socket pair echoes it; beside it, the same echo between two
// plain threads on a socket pair. Prints the median and 90th percentile.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "socket_pair_port.h"

using namespace talvern;

namespace {

constexpr int kRounds = 5000;
constexpr int kWarmUp = 100;

// Echoes single bytes until the descriptor closes or `rounds` are done.
void Echo(int fd, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    uint8_t b;
    if (read(fd, &b, 1) != 1) return;
    if (write(fd, &b, 1) != 1) return;
  }
}

void Print(const char* what, std::vector<double>& micros, int lost) {
  std::sort(micros.begin(), micros.end());
  const double median = micros.empty() ? 0 : micros[micros.size() / 2];
  const double p90 = micros.empty() ? 0 : micros[micros.size() * 9 / 10];
  std::printf("%-28s median %8.1f us  90th %8.1f us  (%zu rounds%s)\n", what, median, p90, micros.size(),
              lost ? ", SOME LOST" : "");
}

using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

bool PlainEcho() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  std::thread echo([&] { Echo(fds[1], kRounds + kWarmUp); });
  std::vector<double> micros;
  int lost = 0;
  for (int i = 0; i < kRounds + kWarmUp; ++i) {
    uint8_t b = static_cast<uint8_t>(i), c = 0;
    const auto t0 = Clock::now();
    if (write(fds[0], &b, 1) != 1 || read(fds[0], &c, 1) != 1 || c != b) ++lost;
    if (i >= kWarmUp) micros.push_back(MicrosSince(t0));
  }
  echo.join();
  close(fds[0]);
  close(fds[1]);
  Print("plain thread echo", micros, lost);
  return lost == 0;
}

bool PortEcho() {
  bench::SocketPairPort link;
  if (!link.Open()) return false;
  UartCommPort& port = link.port();
  std::thread echo([&] { Echo(link.far(), kRounds + kWarmUp); });
  std::vector<double> micros;
  int lost = 0;
  for (int i = 0; i < kRounds + kWarmUp; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    uint8_t c = 0;
    const auto t0 = Clock::now();
    port.WriteChar(b);
    port.ReadCharWait(c, 18);
    if (LastStatus != 0 || c != b) ++lost;
    if (i >= kWarmUp) micros.push_back(MicrosSince(t0));
  }
  echo.join();
  Print("UartCommPort, one byte", micros, lost);
  return lost == 0;
}

}  // namespace

int main() {
  bool ok = PlainEcho();
  ok &= PortEcho();
  return ok ? 0 : 1;
}
