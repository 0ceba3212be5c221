/*
 * Drives the capture toggle command with queued keystrokes and checks the open flag, the prompts
 * shown, status row 24 and the bytes on disk. The keys for a call are typed before it, because
 * CaptureToggleCommand reads its answers while it runs and returns once the prompts are done. With
 * capture off the command asks for a name and opens the file. With capture on it asks whether to
 * close it.
 */
#include "app/capture_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app_fixture.h"

namespace talvern::apptest {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CaptureCommandTest : public AppTest {
 protected:
  void SetUp() override { OpenDefaults(); }
  // Fills row 24 with 80 '#' characters, so a later look at the row tells whether the command
  // repainted it.
  void Scribble() { platform::Screen().WriteAt(1, 24, std::string(80, '#'), 0x0F); }
  bool StatusShowsCapture() { return Row(24).find("CAPTURE is ON") != std::string::npos; }
};

TEST_F(CaptureCommandTest, ANewFileTurnsCaptureOnAndOff) {
  const std::string name = Path("cap.txt");
  Type(name + "\r");
  CaptureToggleCommand();
  ASSERT_TRUE(app_->Capture.IsOpen());
  EXPECT_TRUE(keys_.EverShown("Enter capture file name:"));
  EXPECT_TRUE(StatusShowsCapture());
  EXPECT_EQ(app_->CaptureName.view(), name);
  app_->Capture.CaptureChar('x');

  Type("\r");  // close: default Y
  CaptureToggleCommand();
  EXPECT_FALSE(app_->Capture.IsOpen());
  EXPECT_FALSE(StatusShowsCapture());
  EXPECT_EQ(ReadFile(name), "x");
  EXPECT_TRUE(keys_.EverShown("Close the capture file? "));
}

TEST_F(CaptureCommandTest, NoToCloseLeavesCaptureOnAndTheStatusLineAlone) {
  Type(Path("cap.txt") + "\r");
  CaptureToggleCommand();
  Scribble();
  Type("n");
  CaptureToggleCommand();
  EXPECT_TRUE(app_->Capture.IsOpen());
  EXPECT_EQ(Row(24), std::string(80, '#'));
}

TEST_F(CaptureCommandTest, AnEmptyNameRedrawsTheStatusLineAndLeavesCaptureOff) {
  Scribble();
  Type("\r");
  CaptureToggleCommand();
  EXPECT_FALSE(app_->Capture.IsOpen());
  EXPECT_EQ(Row(24).substr(0, 14), "COM1 opened at");
}

TEST_F(CaptureCommandTest, AnExistingFileIsAppendedOrOverwrittenOrLeftAlone) {
  const std::string name = Path("old.txt");
  struct Case {
    std::string answers;
    bool open;
    std::string after;  // the file after capturing "new" and closing
  };
  const Case cases[] = {
      {"\r", true, "oldnew"},   // append? default Y
      {"ny", true, "new"},      // no append, overwrite
      {"n\r", false, "old"},    // no append, overwrite? default N
      {"n\x1b", false, "old"},
  };
  for (const Case& c : cases) {
    { std::ofstream(name, std::ios::binary) << "old"; }
    // The last name is offered again at the prompt, so each case starts without one.
    app_->CaptureName.clear();
    Type(name + "\r" + c.answers);
    CaptureToggleCommand();
    EXPECT_EQ(app_->Capture.IsOpen(), c.open) << c.answers;
    if (app_->Capture.IsOpen()) {
      // Runs only where the answers opened the file: appending gives "oldnew", overwriting gives
      // "new", and a refusal must leave "old" untouched.
      for (char ch : std::string("new")) app_->Capture.CaptureChar(static_cast<uint8_t>(ch));
      app_->Capture.CloseCaptureFile();
    }
    EXPECT_EQ(ReadFile(name), c.after) << c.answers;
  }
  EXPECT_TRUE(keys_.EverShown(name + " exists, append? "));
  EXPECT_TRUE(keys_.EverShown("Overwrite it? "));
}

TEST_F(CaptureCommandTest, AFileThatCannotBeOpenedIsReported) {
  const std::string name = Path("missing-dir/cap.txt");
  // The space after Enter is the key for the error message, which has to be gone from row 23 at
  // the end.
  Type(name + "\r ");
  const uint64_t bells = Bells();
  CaptureToggleCommand();
  EXPECT_FALSE(app_->Capture.IsOpen());
  EXPECT_TRUE(keys_.EverShown("Error 3 opening " + name));
  EXPECT_GT(Bells(), bells);
  EXPECT_EQ(Row(23), std::string(80, ' '));
}

TEST_F(CaptureCommandTest, TheLastNameIsOfferedAgain) {
  const std::string name = Path("cap.txt");
  Type(name + "\r");
  CaptureToggleCommand();
  // Enter accepts closing, so the third toggle opens again and now finds the file already there.
  Type("\r");
  CaptureToggleCommand();
  Type("\r\r");  // the same name, then append? Y
  CaptureToggleCommand();
  EXPECT_TRUE(app_->Capture.IsOpen());
  EXPECT_EQ(app_->Capture.FileName().view(), name);
}

}  // namespace
}  // namespace talvern::apptest
