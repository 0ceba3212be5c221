/*
 * Judges ScreenRenderer by the bytes it produces: tests change a TextScreen, render it into a
 * string and look at the result. Some feed that string to HostScreenModel, which keeps its cells
 * and cursor between frames, so partial updates add up to a picture that can be compared cell by
 * cell. Others compare the exact bytes, which also shows that nothing superfluous was sent. A
 * renderer's first Render clears the host and later ones send differences, so the update tests
 * render once before they change anything.
 */
#include "platform/console/host_terminal.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console/cp437.h"

namespace talvern::platform {
namespace {

// Decodes the renderer's output as a terminal would: UTF-8 text plus the
// CSI sequences the renderer is allowed to use. Anything else (a bare
// control byte, a C1 code point, another escape, broken UTF-8) is reported.
struct HostScreenModel {
  std::string error;
  // There is one row more than the screen has, so that output below the last row is recorded and
  // can be checked. A cell of 0 was never printed to.
  char32_t cells[kScreenRows + 1][kScreenColumns] = {};
  int row = 1, col = 1;
  int sgr_count = 0;

  // Stops at the first error and keeps it, so later calls do nothing and the assertion shows the
  // original cause.
  void Feed(const std::string& out) {
    size_t i = 0;
    while (i < out.size() && error.empty()) {
      const auto b = static_cast<uint8_t>(out[i]);
      if (b == 0x1b) {
        i = Csi(out, i);
        continue;
      }
      char32_t cp = 0;
      int len = 0;
      if (b < 0x80) {
        cp = b;
        len = 1;
      } else if ((b & 0xE0) == 0xC0) {
        cp = b & 0x1F;
        len = 2;
      } else if ((b & 0xF0) == 0xE0) {
        cp = b & 0x0F;
        len = 3;
      } else {
        error = "bad UTF-8 lead byte";
        return;
      }
      for (int k = 1; k < len; ++k) {
        if (i + k >= out.size() || (static_cast<uint8_t>(out[i + k]) & 0xC0) != 0x80) {
          error = "broken UTF-8";
          return;
        }
        // Each continuation byte adds six bits. E2 96 88 starts as 2, becomes 0x96 and ends as
        // 0x2588, the full block.
        cp = (cp << 6) | (static_cast<uint8_t>(out[i + k]) & 0x3F);
      }
      if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
        error = "control code point " + std::to_string(cp);
        return;
      }
      if (row >= 1 && row <= kScreenRows + 1 && col >= 1 && col <= kScreenColumns) cells[row - 1][col - 1] = cp;
      // The column stays at the last one instead of wrapping, so the model puts text on another
      // row only after an H sequence.
      if (col < kScreenColumns) ++col;
      i += len;
    }
  }

  // Returns the index after the final byte. On an error it returns the end of the output, which
  // ends the loop in Feed.
  size_t Csi(const std::string& out, size_t i) {
    if (i + 1 >= out.size() || out[i + 1] != '[') {
      error = "escape that is not a CSI";
      return out.size();
    }
    size_t j = i + 2;
    std::string params;
    while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == '?')) params += out[j++];
    if (j >= out.size()) {
      error = "unfinished CSI";
      return j;
    }
    const char final = out[j];
    // The row comes first: "3;10" means row 3, column 10. J, K, h and l are accepted without
    // touching the cells, so an erase does not set them back to 0.
    if (final == 'H') {
      const size_t semi = params.find(';');
      row = std::stoi(params.substr(0, semi));
      col = std::stoi(params.substr(semi + 1));
    } else if (final == 'm') {
      ++sgr_count;
    } else if (!(final == 'J' || final == 'K' || final == 'h' || final == 'l')) {
      error = std::string("unexpected CSI final ") + final;
    }
    return j + 1;
  }
};

TEST(ScreenRendererTest, NoByteInAnyAttributeReachesTheHostAsAControl) {
  TextScreen screen;
  ScreenRenderer renderer;
  HostScreenModel host;
  std::string out;
  renderer.Render(screen, out);
  host.Feed(out);
  for (int attr = 0; attr < 256; ++attr) {
    // The 256 bytes fill four rows of 64 cells. With attribute 10, byte 250 gets position 260 %
    // 256 = 4, which is column 5 of row 1.
    for (int b = 0; b < 256; ++b) {
      // Shift the layout with the attribute so every frame changes cells.
      const int pos = (b + attr) % 256;
      screen.FillAt(1 + pos % 64, 1 + pos / 64, static_cast<uint8_t>(b), 1, static_cast<uint8_t>(attr));
    }
    out.clear();
    renderer.Render(screen, out);
    host.Feed(out);
    ASSERT_EQ(host.error, "") << "attribute " << attr;
  }
  // And what the host shows is each byte's glyph.
  for (int b = 0; b < 256; ++b) {
    // Undoes the shift of the last frame, attribute 255: byte 0 is at position 255, the last cell
    // of the fourth row, and byte 1 is at position 0.
    const int pos = (b + 255) % 256;
    EXPECT_EQ(host.cells[pos / 64][pos % 64], Cp437ToUnicode(static_cast<uint8_t>(b))) << b;
  }
}

TEST(ScreenRendererTest, SendsOnlyWhatChanged) {
  TextScreen screen;
  ScreenRenderer renderer;
  std::string out;
  renderer.Render(screen, out);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  out.clear();
  renderer.Render(screen, out);
  EXPECT_EQ(out, "");  // nothing changed, nothing sent
  screen.WriteAt(10, 3, "\xDB", 0x1E);
  out.clear();
  renderer.Render(screen, out);
  // One cell: hide the cursor, go there, yellow on blue, the full block, cursor back.
  EXPECT_EQ(out, "\x1b[?25l\x1b[3;10H\x1b[0;93;44m\xE2\x96\x88\x1b[1;1H\x1b[?25h");
}

TEST(ScreenRendererTest, MapsPcColoursAndBlink) {
  // The low four bits are the foreground, bits 4 to 6 the background and bit 7 blink. The PC and
  // ANSI orders swap red and blue, so 0x4E gives bright yellow 93 on red 41. Each sequence starts
  // with 0, which resets the blink of an earlier one.
  struct {
    uint8_t attr;
    const char* sgr;
  } cases[] = {
      {0x07, "\x1b[0;37;40m"}, {0x0F, "\x1b[0;97;40m"}, {0x1F, "\x1b[0;97;44m"}, {0x70, "\x1b[0;30;47m"},
      {0x4E, "\x1b[0;93;41m"}, {0x06, "\x1b[0;33;40m"}, {0x8C, "\x1b[0;91;40;5m"}, {0xF1, "\x1b[0;34;47;5m"},
      {0x23, "\x1b[0;36;42m"}, {0x5D, "\x1b[0;95;45m"},
  };
  for (const auto& c : cases) {
    std::string out;
    ScreenRenderer::AppendAttribute(c.attr, out);
    EXPECT_EQ(out, c.sgr) << int(c.attr);
  }
}

TEST(ScreenRendererTest, FollowsTheCursorAndItsVisibility) {
  TextScreen screen;
  ScreenRenderer renderer;
  std::string out;
  renderer.Render(screen, out);
  screen.SetCursorPosition(40, 12);
  out.clear();
  renderer.Render(screen, out);
  // The arguments are column then row, the sequence has row then column. A bare cursor move needs
  // no hiding and showing around it.
  EXPECT_EQ(out, "\x1b[12;40H");
  screen.ShowCursor(false);
  out.clear();
  renderer.Render(screen, out);
  EXPECT_EQ(out, "\x1b[?25l");
}

TEST(ScreenRendererTest, ASmallHostIsClippedWithANotice) {
  TextScreen screen;
  // Row 1 is filled with 'a', row 19 with 's' and row 25 with 'y', so a cell tells which row it
  // came from.
  for (int row = 1; row <= kScreenRows; ++row) screen.FillAt(1, row, 'a' + row - 1, kScreenColumns, 0x07);
  ScreenRenderer renderer;
  renderer.SetHostSize(60, 20);
  EXPECT_TRUE(renderer.Clipped());
  HostScreenModel host;
  std::string out;
  renderer.Render(screen, out);
  host.Feed(out);
  ASSERT_EQ(host.error, "");
  EXPECT_EQ(host.cells[18][59], U's');  // row 19, column 60: the last one drawn
  EXPECT_EQ(host.cells[18][60], 0u);    // nothing beyond the host's width
  EXPECT_EQ(host.cells[19][1], U'T');   // the notice on the host's last row
  // Growing again redraws everything.
  renderer.SetHostSize(100, 40);
  EXPECT_FALSE(renderer.Clipped());
  out.clear();
  renderer.Render(screen, out);
  // A new, empty model holds just what this second Render sent. The screen has not changed since
  // the first, so a plain difference would leave it blank.
  HostScreenModel big;
  big.Feed(out);
  EXPECT_EQ(big.cells[24][79], U'y');
  // Row 26 exists on this host but stays empty, as the notice is gone.
  EXPECT_EQ(big.cells[25][0], 0u);
}

}  // namespace
}  // namespace talvern::platform
