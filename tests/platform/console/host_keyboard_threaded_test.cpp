/*
 * Writes raw terminal bytes into a pipe and checks the PC key bytes that the keyboard reader makes
 * of them; an extended key comes out as 0 followed by a second byte. Reading goes on in the
 * background, so short sleeps give the reader time to act, or to show that it does not. Pausing,
 * end of input and the choice of decoder options by terminal name are covered as well.
 */
#include "platform/console/host_keyboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace talvern::platform {
namespace {

// The reader on a pipe instead of a terminal.
class HostKeyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      // -1 marks an end that is not open; a test that closes one itself sets this, so that the
      // descriptor is not closed twice.
      if (fd >= 0) close(fd);
    }
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Blocks until `count` bytes have come. An extended key takes two of them.
  std::vector<uint8_t> Read(HostKeyReader& keys, int count) {
    std::vector<uint8_t> got;
    for (int i = 0; i < count; ++i) got.push_back(keys.ReadKey());
    return got;
  }
  // Looks into the pipe with a zero timeout and takes nothing out.
  bool Unread() {
    pollfd pfd{fds_[0], POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(HostKeyReaderTest, DeliversDecodedKeysAsPcBytes) {
  HostKeyReader keys(fds_[0], {});
  EXPECT_FALSE(keys.KeyPressed());  // nothing there: answers at once
  Send("a\x1b[5;5~");
  // One byte for 'a' and two for Ctrl-PgUp.
  EXPECT_EQ(Read(keys, 3), (std::vector<uint8_t>{'a', 0, 0x84}));
  // A sequence split across writes is one key.
  Send("\x1b[");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Send("6;5~");
  EXPECT_EQ(Read(keys, 2), (std::vector<uint8_t>{0, 0x76}));
  // A lone ESC turns into the Esc key once its pause is over.
  Send("\x1b");
  // Nothing follows the ESC, so ReadKey has to wait until the decoder stops expecting the rest of
  // a sequence.
  EXPECT_EQ(keys.ReadKey(), 27);
  EXPECT_FALSE(keys.KeyPressed());
}

TEST_F(HostKeyReaderTest, APausedReaderLeavesTheInputAlone) {
  HostKeyReader keys(fds_[0], {});
  Send("1");
  EXPECT_EQ(keys.ReadKey(), '1');
  keys.Pause();
  Send("2");
  // Gives a reader that had not really stopped the time to take the byte, which would make Unread
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(keys.KeyPressed());
  EXPECT_TRUE(Unread());  // still there for the child
  keys.Resume();
  EXPECT_EQ(keys.ReadKey(), '2');
}

TEST_F(HostKeyReaderTest, ReadKeyWakesWhenAKeyArrivesFromAnotherThread) {
  HostKeyReader keys(fds_[0], {});
  std::thread typist([this] {
    // The delay lets the main thread block in ReadKey before the key is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Send("z");
  });
  EXPECT_EQ(keys.ReadKey(), 'z');
  typist.join();
}

TEST_F(HostKeyReaderTest, EndOfInputStopsReadingAndDestructionJoins) {
  auto keys = std::make_unique<HostKeyReader>(fds_[0], KeyDecoder::Options{});
  Send("q");
  // With the only write end closed the reader meets end of input after 'q', and a key sent before
  // that must still be delivered.
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(keys->ReadKey(), 'q');
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(keys->KeyPressed());
  keys->Pause();  // returns although the reader has nothing to read
  keys.reset();
}

TEST(KeyDecoderOptionsTest, RxvtAndTheConsoleShiftF1F2) {
  EXPECT_TRUE(KeyDecoderOptionsForTerm("rxvt-unicode-256color").shift_function_keys_from_f11);
  EXPECT_TRUE(KeyDecoderOptionsForTerm("linux").shift_function_keys_from_f11);
  EXPECT_FALSE(KeyDecoderOptionsForTerm("xterm-256color").shift_function_keys_from_f11);
  EXPECT_FALSE(KeyDecoderOptionsForTerm("tmux-256color").shift_function_keys_from_f11);
  // A missing terminal name is allowed and leaves the option off.
  EXPECT_FALSE(KeyDecoderOptionsForTerm(nullptr).shift_function_keys_from_f11);
}

}  // namespace
}  // namespace talvern::platform
