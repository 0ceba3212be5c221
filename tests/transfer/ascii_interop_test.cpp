// ASCII between talvern-xfer and plain programs on the far end of linesim,
// at line rate: what is typed arrives unchanged, and a receive ends by
// itself when the line falls silent or a Ctrl-Z comes.
#include <gtest/gtest.h>

#include "interop_support.h"

namespace talvern::testing {
namespace {

// Every byte value but Ctrl-Z, which would end the text.
std::string TextBytes(std::size_t size) {
  std::string text = TestData(size, 7);
  for (char& c : text) {
    if (c == '\x1A') c = 'Z';
  }
  return text;
}

TEST(AsciiInterop, TypedTextArrivesUnchangedUpToItsCtrlZ) {
  TempDir tmp;
  const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
  // Seconds of text at line rate: most of it is still queued when the
  // engine is done, and must reach the line before talvern-xfer exits.
  const std::string text = TextBytes(60000);
  WriteFile(out + "/t.txt", text + "\x1A" + "not sent");
  const LineResult r =
      RunLine(tmp, "exec:" + Xfer(out, "send -p ascii t.txt", tmp / "us.log"),
              "exec:" + Peer(in, "head -c " + std::to_string(text.size()) + " > got", tmp / "peer.log"), "--baud 115200");
  ASSERT_EQ(r.status, 0) << r.log << ReadFile(tmp / "us.log");
  EXPECT_TRUE(ReadFile(in + "/got") == text);
  EXPECT_NE(ReadFile(tmp / "us.log").find("Upload complete"), std::string::npos);
}

TEST(AsciiInterop, AReceiveEndsBySilenceOrCtrlZ) {
  const std::string text = TextBytes(20000);
  struct Case {
    const char* name;
    std::string sent;
    std::string wait;
  } cases[] = {{"silence", text, "--wait 2"}, {"ctrl-z", text + "\x1A", "--wait 60"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    WriteFile(out + "/t.txt", c.sent);
    // The sender waits a moment so the receive is listening; it stays on
    // the line until the receive has ended, as a remote would.
    const LineResult r =
        RunLine(tmp, "socket:" + Peer(out, "sh -c 'sleep 1; cat t.txt; sleep 4'", tmp / "peer.log"),
                "exec:" + Xfer(in, "receive -p ascii " + c.wait + " got", tmp / "us.log"), "--baud 115200");
    ASSERT_EQ(r.status, 0) << r.log << ReadFile(tmp / "us.log");
    EXPECT_TRUE(ReadFile(in + "/got") == c.sent);
    EXPECT_NE(ReadFile(tmp / "us.log").find("Download complete"), std::string::npos);
  }
}

// A program on talvern-xfer's own exec: line that is still setting its
// terminal up as the text arrives: the line is not closed (which hangs the
// program up) until it has read every byte. Run as often as it takes a
// race to show.
TEST(AsciiInterop, AnUploadToAProgramOnItsOwnLineArrivesWhole) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a text typed to a program\n";
  for (int run = 0; run < 20; ++run) {
    TempDir tmp;
    const std::string out = Make(tmp, "out"), in = Make(tmp, "in");
    WriteFile(out + "/t.txt", text);
    const XferResult r = RunXferOnExec(tmp, out, "send -p ascii t.txt",
                                       "stty raw -echo; cat > " + Quote(in + "/got.txt"), 60);
    ASSERT_EQ(r.status, 0) << run << "\n" << r.log;
    EXPECT_EQ(ReadFile(in + "/got.txt"), text) << run;
  }
}


// A program that ends without reading the text, before the upload or while
// it goes, did not get it: that is no completed upload.
TEST(AsciiInterop, AnUploadToAProgramThatEndsUnreadFails) {
  const std::string text = "a text for a program that does not read it\n";
  struct Case {
    const char* peer;
    int status;
  } cases[] = {
      {"true", 3},
      {"sleep 0.3", 3},
      {"stty raw -echo; head -c 10 >/dev/null; sleep 0.3", 3},
      {"stty raw -echo; head -c 43 >/dev/null", 0},  // read it all, then ended
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    TempDir tmp;
    const std::string out = Make(tmp, "out");
    WriteFile(out + "/t.txt", text);
    const XferResult r = RunXferOnExec(tmp, out, "send -p ascii t.txt", c.peer, 60);
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_EQ(r.log.find("Upload complete") != std::string::npos, c.status == 0) << r.log;
  }
}


// On a "pty" line the program that reads the text opens the slave after the
// upload has been handed over: the line stays until it has read it all.
TEST(AsciiInterop, AnUploadOnAPtyLineWaitsForItsReader) {
  TempDir tmp;
  std::string text;
  // Less than the pty itself holds, so none of it waits in our own queue.
  for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + " for the program on the slave\n";
  WriteFile(tmp / "t.txt", text);
  const std::string script =
      "cd " + Quote(tmp.path()) + " || exit 1; { " + Quote(Binary("talvern-xfer")) +
      " send -p ascii --line pty t.txt 2>xfer.log; echo $? > rc; } & " +
      "i=0; until grep -q /dev/pts/ xfer.log 2>/dev/null || [ $i -ge 200 ]; do sleep 0.05; i=$((i+1)); done; " +
      "slave=$(grep -o '/dev/pts/[0-9]*' xfer.log | head -1); sleep 0.5; " +
      "timeout 10 sh -c \"stty raw -echo < $slave; head -c " + std::to_string(text.size()) +
      " $slave > got.txt\"; wait";
  ASSERT_EQ(std::system(script.c_str()), 0) << ReadFile(tmp / "xfer.log");
  EXPECT_EQ(ReadFile(tmp / "rc"), "0\n") << ReadFile(tmp / "xfer.log");
  EXPECT_TRUE(ReadFile(tmp / "got.txt") == text) << ReadFile(tmp / "got.txt").size() << " of " << text.size();
}

}  // namespace
}  // namespace talvern::testing
