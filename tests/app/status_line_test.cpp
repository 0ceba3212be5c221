/*
 * Checks the function that turns the port's state into the status line, a text of exactly 80
 * characters. A table pairs states with the text the line must begin with, and a separate test
 * covers a text too long to fit.
 */
#include "app/status_line.h"

#include <gtest/gtest.h>

namespace talvern {
namespace {

TEST(StatusLineTest, Texts) {
  struct Case {
    StatusLineState state;
    std::string text;
  };
  // Parity 0 to 4 shows as N, O, E, M, S. "On" gets one more blank than "Off", so what follows
  // stays in its column.
  const Case cases[] = {
      {{"COM1", 2400, 0, 8, 1, true, true, true, false, false, ""},
       "COM1 opened at 2400 N 8 1 DTR is On  RTS is On   ANSI is ON"},
      {{"COM4", 115200, 2, 7, 2, false, true, false, true, false, ""},
       "COM4 opened at 115200 E 7 2 DTR is Off RTS is On   CAPTURE is ON"},
      {{"COM2", 300, 1, 5, 1, true, false, true, true, false, ""},
       "COM2 opened at 300 O 5 1 DTR is On  RTS is Off  ANSI is ON  CAPTURE is ON"},
      {{"COM8", 9600, 3, 6, 1, false, false, false, false, false, ""}, "COM8 opened at 9600 M 6 1 DTR is Off RTS is Off"},
      {{"COM3", 9600, 4, 8, 1, false, false, false, false, false, ""}, "COM3 opened at 9600 S 8 1 DTR is Off RTS is Off"},
      {{"COM1", 115200, 0, 8, 1, false, false, true, true, true, ""},
       "COM1 is GONE at 115200 N 8 1 DTR is Off RTS is Off  ANSI is ON  CAPTURE is ON"},
      // A far end that went away stands in for the settings it no longer has.
      {{"COM1", 2400, 0, 8, 1, false, false, true, false, false, "the program ended with status 0"},
       "COM1 closed: the program ended with status 0  ANSI is ON"},
      {{"COM2", 2400, 0, 8, 1, true, true, false, true, false, "connection closed"},
       "COM2 closed: connection closed  CAPTURE is ON"},
      // A capture a write error ended says so until the next one begins.
      {{"COM1", 2400, 0, 8, 1, true, true, false, false, false, "", "ANSI", true},
       "COM1 opened at 2400 N 8 1 DTR is On  RTS is On   CAPTURE FAILED"},
  };
  for (const Case& c : cases) {
    const std::string line = StatusLineText(c.state);
    ASSERT_EQ(line.size(), 80u);
    EXPECT_EQ(line.substr(0, c.text.size()), c.text);
    // Comparing the beginning alone would let an unwanted flag after it pass, so the rest must be
    // blank.
    EXPECT_EQ(line.find_first_not_of(' ', c.text.size()), std::string::npos) << line;
  }
}

TEST(StatusLineTest, ALongLineIsCutAtEighty) {
  const std::string long_name(30, 'P');
  const StatusLineState s{long_name, 115200, 2, 7, 2, true, true, true, true, false, ""};
  // The full text has 30 + 72 = 102 characters, so the cut falls inside "ANSI" and leaves "ANS" at
  // the end.
  const std::string full = long_name + " opened at 115200 E 7 2 DTR is On  RTS is On   ANSI is ON  CAPTURE is ON";
  ASSERT_GT(full.size(), 80u);
  EXPECT_EQ(StatusLineText(s), full.substr(0, 80));
}

}  // namespace
}  // namespace talvern
