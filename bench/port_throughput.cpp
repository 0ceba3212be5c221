// Throughput of the UART port object on a real host line: 64 MB each way at
// once through a socket pair, once by direct blocks and once a character at
// a time, beside a plain copy through a socket pair in the same run. The far
// end is two threads of this process, so processor seconds per MB count both
// ends in every row. Also what an open, silent port costs.
//
//   port_throughput [block|char]   (only that path, e.g. under a profiler)
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/support/bios_ticks.h"
#include "socket_pair_port.h"

using namespace talvern;

namespace {

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kChunk = 64 * 1024;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

uint8_t Pattern(std::size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8) + (i >> 16)); }

// Writes kTotal pattern bytes to `fd`.
void Send(int fd) {
  std::vector<uint8_t> buf(kChunk);
  for (std::size_t done = 0; done < kTotal;) {
    const std::size_t n = std::min(kChunk, kTotal - done);
    for (std::size_t i = 0; i < n; ++i) buf[i] = Pattern(done + i);
    const ssize_t w = write(fd, buf.data(), n);
    if (w <= 0) return;
    done += std::size_t(w);
    // A short write leaves the rest of the chunk for the next round.
  }
}

// Reads kTotal bytes from `fd`; true when they are the pattern.
bool Receive(int fd) {
  std::vector<uint8_t> buf(kChunk);
  bool intact = true;
  for (std::size_t got = 0; got < kTotal;) {
    const ssize_t r = read(fd, buf.data(), std::min(kChunk, kTotal - got));
    if (r <= 0) return false;
    for (ssize_t i = 0; i < r; ++i) intact &= buf[i] == Pattern(got + std::size_t(i));
    got += std::size_t(r);
  }
  return intact;
}

struct Figures {
  double wall;
  double cpu;
};

void Print(const char* what, const Figures& f, bool intact) {
  const double mb = kTotal / 1e6;
  std::printf("%-28s %8.1f MB/s each way  %.4f CPU s/MB  %s\n", what, mb / f.wall, f.cpu / mb,
              intact ? "intact" : "CORRUPTED");
}

// The same two directions with nothing between the two ends.
bool PlainCopy() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  bool a_ok = false, b_ok = false;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread a_send([&] { Send(fds[0]); });
  std::thread b_send([&] { Send(fds[1]); });
  std::thread a_recv([&] { a_ok = Receive(fds[0]); });
  b_ok = Receive(fds[1]);
  a_send.join();
  b_send.join();
  a_recv.join();
  const Figures f{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), CpuSeconds() - cpu0};
  close(fds[0]);
  close(fds[1]);
  Print("plain copy, socket pair", f, a_ok && b_ok);
  return a_ok && b_ok;
}

// The port's side: sends and takes the pattern through the port object.
bool Run(UartCommPort& port, int far, bool by_char) {
  bool far_ok = false;
  std::thread far_send([&] { Send(far); });
  std::thread far_recv([&] { far_ok = Receive(far); });
  std::vector<uint8_t> source(kChunk), sink(65535);
  std::size_t sent = 0, received = 0;
  bool intact = true;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  while (received < kTotal || sent < kTotal) {
    bool progress = false;
    if (sent < kTotal) {
      const uint16_t n = static_cast<uint16_t>(std::min<std::size_t>({port.OutputRoom(), kTotal - sent, 65535}));
      if (n > 0) {
        for (uint16_t i = 0; i < n; ++i) source[i] = Pattern(sent + i);
        if (by_char) {
          for (uint16_t i = 0; i < n; ++i) port.WriteChar(source[i]);
        } else {
          uint16_t written = 0;
          port.WriteBlockDirect(source.data(), n, written);
        }
        sent += n;
        progress = true;
      }
    }
    if (received < kTotal && port.HasInput()) {
      uint16_t n = 0;
      if (by_char) {
        while (n < sink.size() && port.HasInput()) port.ReadChar(sink[n++]);
      } else {
        port.ReadBlockDirect(sink.data(), static_cast<uint16_t>(sink.size()), n, CharSet{});
      }
      for (uint16_t i = 0; i < n; ++i) intact &= sink[i] == Pattern(received + i);
      received += n;
      progress = true;
    }
    if (!progress) platform::ReleaseTimeSlice();
  }
  far_send.join();
  far_recv.join();
  const Figures f{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), CpuSeconds() - cpu0};
  Print(by_char ? "UartCommPort, by character" : "UartCommPort, direct blocks", f, intact && far_ok);
  return intact && far_ok;
}

// An open port on a silent line, the program waiting for input.
void Idle(UartCommPort& port) {
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
    if (port.HasInput()) break;
    platform::ReleaseTimeSlice();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-28s %8.2f %% of one core\n", "idle, port open", 100 * (CpuSeconds() - cpu0) / wall);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  bool ok = only.empty() ? PlainCopy() : true;
  bench::SocketPairPort link;
  if (!link.Open()) return 1;
  if (only.empty() || only == "block") ok &= Run(link.port(), link.far(), false);
  if (only.empty() || only == "char") ok &= Run(link.port(), link.far(), true);
  if (only.empty()) Idle(link.port());
  return ok ? 0 : 1;
}
