// Full-screen programs drawn as a real terminal draws them: the same program,
// driven by the same keys, in TALVERN's terminal window (an exec: line) and
// in a plain tmux pane of the window's size (80x21, the oracle) must show the
// same text in every row. Characters outside CP437 are compared as TALVERN
// shows them.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tmux_session.h"
#include "emulation/cp437_glyph.h"
#include "platform/console/cp437.h"

namespace talvern::e2e {
namespace {

constexpr int kRows = 21;

// The DEC special graphics characters (what tmux shows between SO and SI
// when a program draws with the alternate character set) as Unicode.
char32_t DecGraphic(char32_t c) {
  static constexpr struct {
    char letter;
    char32_t unicode;
  } kGraphics[] = {{'`', 0x25C6}, {'a', 0x2592}, {'f', 0x00B0}, {'g', 0x00B1}, {'j', 0x2518}, {'k', 0x2510},
                   {'l', 0x250C}, {'m', 0x2514}, {'n', 0x253C}, {'o', 0x23BA}, {'p', 0x23BB}, {'q', 0x2500},
                   {'r', 0x23BC}, {'s', 0x23BD}, {'t', 0x251C}, {'u', 0x2524}, {'v', 0x2534}, {'w', 0x252C},
                   {'x', 0x2502}, {'y', 0x2264}, {'z', 0x2265}, {'{', 0x03C0}, {'|', 0x2260}, {'}', 0x00A3},
                   {'~', 0x00B7}};
  for (const auto& g : kGraphics) {
    if (static_cast<char32_t>(g.letter) == c) return g.unicode;
  }
  return c;
}

// The text of a row of `capture-pane -e` as TALVERN can show it: colours
// dropped, the alternate character set as its characters, each character
// through its CP437 glyph, trailing blanks dropped.
std::string AsShown(const std::string& line) {
  std::string out;
  bool graphics = false;
  for (size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    if (lead == 0x1B) {  // a CSI or another escape: skip to its final byte
      size_t j = i + 1;
      if (j < line.size() && line[j] == '[') {
        ++j;
        while (j < line.size() && (line[j] < 0x40 || line[j] > 0x7E)) ++j;
      }
      i = j + 1;
      continue;
    }
    if (lead == 0x0E || lead == 0x0F) {
      graphics = lead == 0x0E;
      ++i;
      continue;
    }
    const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + k < line.size(); ++k) cp = (cp << 6) | (line[i + k] & 0x3F);
    i += length;
    if (graphics) cp = DecGraphic(cp);
    char bytes[4];
    const uint8_t glyph = cp < 0x20 ? static_cast<uint8_t>(' ') : Cp437Glyph(cp);
    out.append(bytes, platform::EncodeUtf8(platform::Cp437ToUnicode(glyph), bytes));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::string> Rows(const std::string& capture, int first, int count) {
  std::vector<std::string> rows;
  std::istringstream lines(capture);
  std::string line;
  for (int row = 1; std::getline(lines, line); ++row) {
    if (row >= first && row < first + count) rows.push_back(AsShown(line));
  }
  rows.resize(static_cast<size_t>(count));
  return rows;
}

std::string Show(const std::vector<std::string>& rows) {
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) text += std::to_string(i + 1) + "|" + rows[i] + "\n";
  return text;
}

struct Program {
  const char* name;
  std::string emulation;  // "vt" or "ansi"
  std::string command;    // run the same way in both, after TERM is set
  // tmux send-keys arguments, one step each; the screens are compared after
  // every step (and before the first).
  std::vector<std::string> steps;
  // The rows to compare (0-based), chosen from the oracle's screen; all of
  // them when not given.
  std::function<std::vector<int>(const std::vector<std::string>&)> rows_to_compare;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// A 200-line file with lines of every length, some longer than the window
// (unless `short_lines`: the ANSI emulation wraps at once after the last
// column, as DOS does, and tmux, an xterm, only with the next character, so
// a program told TERM=ansi draws a long line differently on each).
std::string FixedFile(bool short_lines) {
  std::string text;
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  for (int line = 1; line <= 200; ++line) {
    text += "line " + std::to_string(line) + ":";
    const int words = short_lines ? (line * 7) % 9 : (line * 7) % 23;
    for (int w = 0; w < words; ++w) text += std::string(" ") + kWords[(line + w) % 8];
    text += "\n";
  }
  return text;
}

const std::string kEnvironment = "LANG=C.UTF-8 LESSHISTFILE=- PAGER=less MANPAGER=less ";

std::vector<Program> Programs() {
  // The pane stays after vim has ended, to compare what it leaves behind.
  const std::string vim = "vim -u NONE -N -i NONE -n file.txt; printf 'vim ended'; sleep 120";
  const std::vector<std::string> vim_keys = {"-l 50j", "C-e C-e C-e", "C-y", "C-b", "-l dd", "-l :q!", "Enter"};
  const std::string scroll_region =
      "clear; i=1; while [ $i -le 20 ]; do echo line$i; i=$((i+1)); done; printf line21; "
      "tput csr 4 9; tput cup 9 0; for i in 1 2 3 4 5 6 7 8; do printf '\\nscrolled%s' $i; done; "
      "tput csr 0 20; tput cup 20 0; printf done; sleep 120";
  return {
      {"Vim", "vt", vim, vim_keys, nullptr},
      {"Less", "vt", "less file.txt", {"Space", "b", "k k k k"}, nullptr},
      {"ManPagingBack", "vt", "man ls", {"Space", "Space", "b", "k k"}, nullptr},
      {"Nano", "vt", "nano -I file.txt", {"C-v", "Up Up Up"}, nullptr},
      {"WhiptailMenu", "vt",
       "whiptail --menu 'Choose a fruit' 15 50 4 a Apple b Banana c Cherry d Date",
       {"Down", "Down"},
       nullptr},
      {"DialogChecklist", "vt",
       "dialog --checklist 'Pick fruits' 15 50 4 a Apple off b Banana on c Cherry off d Date off",
       {"Space", "Down Space"},
       nullptr},
      {"HtopLayout", "vt", "htop", {},
       [](const std::vector<std::string>& oracle) {
         // Its figures move; the column heads and the key bar stay.
         std::vector<int> rows = {kRows - 1};
         for (int i = 0; i < kRows; ++i) {
           if (oracle[static_cast<size_t>(i)].find("PID") != std::string::npos) rows.push_back(i);
         }
         return rows;
       }},
      {"ScrollRegion", "vt", scroll_region, {}, nullptr},
      {"AnsiVim", "ansi", vim, vim_keys, nullptr},
      {"AnsiLess", "ansi", "less file.txt", {"Space", "b", "k k k k"}, nullptr},
      {"AnsiNano", "ansi", "nano -I file.txt", {"C-v", "Up Up Up"}, nullptr},
  };
}

class EmulationOracle : public ::testing::TestWithParam<Program> {
 protected:
  EmulationOracle()
      : talvern_(std::string("talvern-") + GetParam().name), oracle_(std::string("oracle-") + GetParam().name) {}

  void WriteFile(const TmuxSession& session) {
    std::ofstream(session.dir() + "/file.txt") << FixedFile(GetParam().emulation == "ansi");
  }

  // The oracle's window once it has stopped changing.
  std::vector<std::string> SettledOracle() {
    std::string last = oracle_.Capture(true);
    int same = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (same < 8 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string now = oracle_.Capture(true);
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return Rows(last, 1, kRows);
  }

  // Waits until TALVERN's window shows what the oracle shows in `rows`.
  void ExpectSameScreen(const std::string& after) {
    const std::vector<std::string> want = SettledOracle();
    // A blank screen would compare equal to anything not yet drawn.
    ASSERT_NE(std::count(want.begin(), want.end(), std::string()), kRows) << "the oracle shows nothing after " << after;
    std::vector<int> rows;
    if (GetParam().rows_to_compare) {
      rows = GetParam().rows_to_compare(want);
    } else {
      for (int i = 0; i < kRows; ++i) rows.push_back(i);
    }
    std::vector<std::string> got;
    auto same = [&] {
      got = Rows(talvern_.Capture(true), 2, kRows);
      for (int i : rows) {
        if (got[static_cast<size_t>(i)] != want[static_cast<size_t>(i)]) return false;
      }
      return true;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!same() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i : rows) {
      EXPECT_EQ(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)])
          << "row " << i + 1 << " after " << after << "\nTALVERN:\n" << Show(got) << "tmux:\n" << Show(want);
    }
  }

  TmuxSession talvern_;
  TmuxSession oracle_;
};

TEST_P(EmulationOracle, ShowsWhatTmuxShows) {
  const Program& p = GetParam();
  WriteFile(talvern_);
  WriteFile(oracle_);
  const std::string term = p.emulation == "vt" ? "xterm" : "ansi";
  ASSERT_TRUE(oracle_.Start("env TERM=" + term + " " + kEnvironment + "sh -c " + Quote(p.command), 80, kRows));
  const std::string line = "exec:" + kEnvironment + p.command;
  ASSERT_TRUE(talvern_.Start(Quote(TalvernBinary()) + " --emulation=" + p.emulation + " " + Quote("--com1=" + line) +
                             "; sleep 300"));
  ASSERT_TRUE(talvern_.WaitFor(p.emulation == "vt" ? "VT is ON" : "ANSI is ON")) << talvern_.Capture();
  ExpectSameScreen("start");
  for (const std::string& keys : p.steps) {
    oracle_.Keys(keys);
    talvern_.Keys(keys);
    ExpectSameScreen(keys);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, EmulationOracle, ::testing::ValuesIn(Programs()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChildCase {
  const char* emulation;
  const char* shown;
};

class ExecChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(ExecChild, IsToldTheEmulationsTermAndTheWindowsSize) {
  TmuxSession talvern(std::string("child-") + GetParam().emulation);
  ASSERT_TRUE(talvern.Start(Quote(TalvernBinary()) + " --emulation=" + GetParam().emulation + " " +
                            Quote("--com1=exec:echo term-$TERM size-$(stty size | tr ' ' x); sleep 60") + "; sleep 300"));
  EXPECT_TRUE(talvern.WaitFor(GetParam().shown)) << talvern.Capture();
}

INSTANTIATE_TEST_SUITE_P(Emulations, ExecChild,
                         ::testing::Values(ChildCase{"vt", "term-xterm size-21x80"},
                                           ChildCase{"ansi", "term-ansi size-21x80"}),
                         [](const auto& info) { return std::string(info.param.emulation); });

}  // namespace
}  // namespace talvern::e2e
