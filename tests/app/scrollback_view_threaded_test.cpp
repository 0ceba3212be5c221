// The scroll-back view while the far end keeps sending: a feeder thread
// plays the line, a block at a time as the port has room, and closes the
// view only once everything was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/command_keys.h"
#include "app/scrollback_view.h"
#include "app/terminal_loop.h"
#include "scrollback_fixture.h"
#include "platform/console/keyboard.h"

namespace talvern::apptest {
namespace {

using ScrollbackWhileReceivingTest = ScrollbackLoopTest;

TEST_F(ScrollbackWhileReceivingTest, NothingReceivedWhileTheViewIsOpenIsLost) {
  constexpr int kLines = 3000;
  std::vector<std::string> blocks(1);
  for (int i = 1; i <= kLines; ++i) {
    if (blocks.back().size() > 1000) blocks.emplace_back();
    blocks.back() += std::to_string(i) + "\r\n";
  }
  TestPort& port = Port();
  const std::string capture = Path("capture.bin");
  app_->Capture.OpenCaptureFile(capture, false);
  // The view opens at once and pages up while the lines come in.
  Extended(scan_code::kAltS);
  Extended(platform::scan::PgUp);
  Extended(platform::scan::PgUp);
  std::thread far_end([&] {
    for (const std::string& block : blocks) {
      while (port.InputCount() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      port.Feed(block);
    }
    while (port.InputCount() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    keys_.keys.Push(27);  // Esc leaves the view
    keys_.keys.PushIdlePolls(50);
    keys_.keys.PushExtended(scan_code::kAltX);
    keys_.keys.PushText("y");
  });
  TerminalLoop();
  far_end.join();
  app_->Capture.CloseCaptureFile();

  const ScrollbackRing& ring = app_->Scrollback;
  ASSERT_EQ(ring.Size(), static_cast<std::size_t>(kLines - 20));
  for (uint64_t n = ring.First(); n < ring.End(); ++n) ASSERT_EQ(RingText(n), std::to_string(n + 1));
  EXPECT_EQ(Trimmed(Row(21)), std::to_string(kLines));
  std::string all;
  for (const std::string& block : blocks) all += block;
  std::ifstream in(capture, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), all) << "the capture has every byte";
  EXPECT_TRUE(keys_.EverShown(" Scroll-back "));
}

}  // namespace
}  // namespace talvern::apptest
