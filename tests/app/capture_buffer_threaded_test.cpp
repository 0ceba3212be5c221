#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/capture_buffer.h"

namespace talvern {
namespace {

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// Big blocks into a small pipe whose reader keeps signalling the writer:
// write() comes back short or with EINTR, and no byte may be lost.
TEST(CaptureBufferInterrupted, EveryByteArrivesThroughShortWritesAndInterruptions) {
  char tmpl[] = "/tmp/talvern-capture-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);

  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = CountInterruption;  // no SA_RESTART: a blocked write comes back
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::string sent;
  for (int i = 0; i < 3 * 60000 + 123; ++i) sent.push_back(static_cast<char>(i * 31 + i / 256));

  CaptureBuffer capture;
  ASSERT_TRUE(capture.Create(60000));
  capture.OpenCaptureFile(fifo, false);
  ASSERT_TRUE(capture.IsOpen());

  const pthread_t writer = ::pthread_self();
  std::string received;
  std::thread drain([&] {
    char chunk[700];
    for (;;) {
      const ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
      ::pthread_kill(writer, SIGUSR1);
    }
  });
  for (char c : sent) capture.CaptureChar(static_cast<uint8_t>(c));
  capture.CloseCaptureFile();  // the last writer goes: the reader sees the end
  drain.join();
  ::close(reader);
  ::sigaction(SIGUSR1, &previous, nullptr);
  std::system(("rm -rf '" + dir + "'").c_str());

  EXPECT_EQ(capture.LastIoResult(), 0);
  EXPECT_GT(interruptions.load(), 0);
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace talvern
