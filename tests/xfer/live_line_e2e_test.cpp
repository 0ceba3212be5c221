// talvern-xfer's live line on a terminal, as a script's user watches it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/tmux_session.h"

namespace talvern::e2e {
namespace {

std::string Binary(const std::string& name) { return std::string(TALVERN_BINARY_DIR) + "/" + name; }

struct LiveFigures {
  long bytes = -1;
  int seconds = -1;
};

// "NAME: DONE/SIZE bytes, M:SS, ..." on the pane's screen.
LiveFigures Read(const std::string& screen, const std::string& name) {
  LiveFigures f;
  const auto at = screen.rfind(name + ": ");
  if (at == std::string::npos) return f;
  long done = 0, size = 0;
  int minutes = 0, seconds = 0;
  if (std::sscanf(screen.c_str() + at + name.size() + 2, "%ld/%ld bytes, %d:%d", &done, &size, &minutes, &seconds) ==
      4) {
    f.bytes = done;
    f.seconds = minutes * 60 + seconds;
  }
  return f;
}

// Through a line that carries nothing for a while, the byte count stands
// still and the elapsed time goes on, once a second.
TEST(XferLiveLine, TheElapsedTimeGoesOnWhileTheLineStalls) {
  TmuxSession tmux("XferLiveLine");
  std::string data(400000, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  std::ofstream(tmux.dir() + "/up.bin", std::ios::binary) << data;
  const std::string script =
      "mkdir far; " + Quote(Binary("linesim")) + " --baud 115200 --stall 60000,6 --timeout 60 " +
      Quote("exec:socat STDIO PTY,link=tty0,rawer") + " " + Quote("exec:cd far && exec rz -y") +
      " 2>linesim.log & i=0; until [ -e tty0 ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done; " +
      Quote(Binary("talvern-xfer")) + " send -p zmodem --line " + Quote(tmux.dir() + "/tty0") + " up.bin; echo $? > rc; exec sleep 60";
  ASSERT_TRUE(tmux.Start("sh -c " + Quote(script)));
  std::vector<LiveFigures> seen;
  const bool stalled = tmux.WaitUntil(
      [&](const std::string& screen) {
        const LiveFigures now = Read(screen, "up.bin");
        if (now.bytes <= 0) return false;
        seen.push_back(now);
        for (const LiveFigures& before : seen) {
          if (before.bytes == now.bytes && now.seconds >= before.seconds + 2) return true;
        }
        return false;
      },
      30);
  EXPECT_TRUE(stalled) << tmux.Capture();
}

}  // namespace
}  // namespace talvern::e2e
