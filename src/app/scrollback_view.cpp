/*
 * Shows the kept rows and the live terminal window as one scrolling document on a screen of its
 * own. Run takes turns between keys, arrived input and redraws, while the terminal's own screen
 * goes on changing underneath. Keys move top_ or change the search, and Draw builds the picture
 * from the live screen and the ring. Positions are line numbers, not slots or screen rows, so a
 * view that is scrolled back stays on its text as rows come in. The ring is filled separately, by
 * the hooks ConnectScrollback sets and by KeepWindowRows.
 */
#include "app/scrollback_view.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "app/app_screen.h"
#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/terminal_app.h"
#include "app/terminal_emulation.h"
#include "app/terminal_loop.h"
#include "app/text_format.h"
#include "platform/console/host_terminal.h"
#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"

namespace talvern {
namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kDel = 0x7F;
constexpr int kColumns = platform::kScreenColumns;
constexpr std::size_t kSearchMaximum = 60;
// While data streams, the view is drawn again at most this often.
constexpr int64_t kRedrawMs = 40;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The terminal window's rows on the screen (the loop's pop-up, else 2-22).
struct WindowRows {
  int top = 2;
  int count = 21;
};

WindowRows TerminalWindowRows(const TerminalApp& app) {
  if (app.TerminalWindow == nullptr) return {};
  return {app.TerminalWindow->top, app.TerminalWindow->bottom - app.TerminalWindow->top + 1};
}

bool RowIsBlank(const platform::ScreenCell* row) {
  return std::all_of(row, row + kColumns, [](const platform::ScreenCell& c) { return c.ch == ' ' || c.ch == 0; });
}

// The view: the ring's rows, then the window's, as one document of lines
// numbered as the ring numbers them.
class ScrollbackView {
 public:
  explicit ScrollbackView(TerminalApp& app) : app_(app), ring_(app.Scrollback), rows_(TerminalWindowRows(app)) {}

  void Run();

 private:
  // With the window at the top of the view there is nothing below it, so this is also the largest
  // value top_ may take.
  uint64_t Bottom() const { return ring_.End(); }  // the top line when at the bottom
  uint64_t LineCount() const { return ring_.Size() + static_cast<uint64_t>(rows_.count); }
  const platform::ScreenCell* Line(uint64_t number) const;
  void Clamp();
  void MoveBy(int64_t lines);
  void Draw();
  void DrawMessageRow();
  void Key(const app_screen::Key& key);
  void EditSearch(const app_screen::Key& key);
  void Search(bool forward);
  void Leave();

  TerminalApp& app_;
  ScrollbackRing& ring_;
  WindowRows rows_;
  platform::TextScreen view_;
  uint64_t top_ = 0;
  bool following_ = true;
  bool done_ = false;
  // The search being typed, and the last one made.
  bool editing_ = false;
  bool edit_forward_ = false;
  std::string typed_;
  std::string search_;
  bool search_forward_ = false;
  std::optional<uint64_t> found_;
  std::string notice_;
  // What the view last showed.
  uint64_t drawn_end_ = UINT64_MAX;
  uint64_t drawn_screen_ = UINT64_MAX;
  bool dirty_ = true;
  int64_t drawn_at_ms_ = 0;
};

const platform::ScreenCell* ScrollbackView::Line(uint64_t number) const {
  if (number < ring_.End()) return ring_.At(number).data();
  const int row = rows_.top + static_cast<int>(number - ring_.End());
  return platform::Screen().Cells() + (row - 1) * kColumns;
}

// A following view goes to the new bottom; one whose lines the ring has dropped moves on to the
// oldest row kept. Reaching the bottom in any way turns following on again.
void ScrollbackView::Clamp() {
  if (following_) top_ = Bottom();
  top_ = std::clamp(top_, ring_.First(), Bottom());
  following_ = top_ == Bottom();
}

void ScrollbackView::MoveBy(int64_t lines) {
  const int64_t target = static_cast<int64_t>(top_) + lines;
  top_ = static_cast<uint64_t>(std::max<int64_t>(target, static_cast<int64_t>(ring_.First())));
  following_ = false;
  if (top_ >= Bottom()) following_ = true;
  Clamp();
  dirty_ = true;
}

void ScrollbackView::DrawMessageRow() {
  std::string left;
  if (editing_) {
    left = std::string(edit_forward_ ? " Search forward: " : " Search back: ") + typed_ + "_";
  } else if (!notice_.empty()) {
    left = " " + notice_;
  } else {
    left = " Scroll-back  PgUp PgDn \x18\x19 Home End  / ? search  n N again  Esc leaves";
  }
  // The position counts from 1 within what is kept: rows 100 to 149 and a window of 21 lines with
  // top_ at 120 show 21/71.
  const std::string where =
      std::to_string(top_ - ring_.First() + 1) + "/" + std::to_string(LineCount()) + " ";
  const int room = kColumns - static_cast<int>(where.size());
  view_.WriteAt(1, MessageRow, std::string(PadTo(left, room).view()) + where, MessageAttr);
}

void ScrollbackView::Draw() {
  const platform::TextScreen& screen = platform::Screen();
  // Starting from the whole live screen keeps the rows outside the window, such as the status
  // line, current in the view.
  view_.RestoreRect(1, 1, kColumns, platform::kScreenRows, screen.Cells());
  view_.ShowCursor(false);
  Clamp();
  for (int r = 0; r < rows_.count; ++r) {
    const uint64_t number = top_ + static_cast<uint64_t>(r);
    platform::ScreenCell row[kColumns];
    std::copy_n(Line(number), kColumns, row);
    if (found_ && *found_ == number) {
      // The match stands out in reverse.
      for (int at = 0; at + static_cast<int>(search_.size()) <= kColumns; ++at) {
        // Given a width equal to the text's length, RowHolds tests this one position; the first
        // that matches is marked.
        if (!ScrollbackRing::RowHolds(row + at, static_cast<int>(search_.size()), search_)) continue;
        for (std::size_t i = 0; i < search_.size(); ++i) {
          uint8_t& a = row[at + static_cast<int>(i)].attr;
          // Swaps the foreground and background colours but leaves the bright and blink bits in
          // place: 0x1E becomes 0x69.
          a = static_cast<uint8_t>(((a & 0x07) << 4) | ((a & 0x70) >> 4) | (a & 0x88));
        }
        break;
      }
    }
    view_.RestoreRect(1, rows_.top + r, kColumns, rows_.top + r, row);
  }
  DrawMessageRow();
  // Run compares these with the live values to tell whether anything has come in since this
  // drawing.
  drawn_end_ = ring_.End();
  drawn_screen_ = screen.ChangeCount();
  drawn_at_ms_ = NowMs();
  dirty_ = false;
}

void ScrollbackView::Search(bool forward) {
  notice_.clear();
  if (search_.empty()) return;
  const uint64_t last = ring_.End() + static_cast<uint64_t>(rows_.count);  // one past the window's last row
  uint64_t from;
  if (found_ && *found_ >= ring_.First()) {
    from = forward ? *found_ + 1 : *found_;  // backward: the line before, below
  } else {
    from = forward ? top_ : std::min(top_ + static_cast<uint64_t>(rows_.count), last);
  }
  std::optional<uint64_t> hit;
  if (forward) {
    for (uint64_t n = std::max(from, ring_.First()); n < last && !hit; ++n) {
      if (ScrollbackRing::RowHolds(Line(n), kColumns, search_)) hit = n;
    }
  } else {
    for (uint64_t n = from; n-- > ring_.First() && !hit;) {
      if (ScrollbackRing::RowHolds(Line(n), kColumns, search_)) hit = n;
    }
  }
  dirty_ = true;
  if (!hit) {
    notice_ = "Not found: " + search_;
    return;
  }
  found_ = hit;
  // A match inside the window has a number past Bottom(), so the view goes to the bottom, where
  // that row is visible.
  top_ = std::min(*hit, Bottom());
  following_ = false;
  Clamp();
}

void ScrollbackView::EditSearch(const app_screen::Key& key) {
  dirty_ = true;
  // Extended keys carry scan codes, which would otherwise be typed as characters.
  if (key.extended) return;
  if (key.code == kEsc) {
    editing_ = false;
  } else if (key.code == kEnter) {
    editing_ = false;
    if (typed_.empty()) return;
    // A new text starts from what is on view; the same text entered again goes on from its last
    // match.
    if (typed_ != search_) found_.reset();
    search_ = typed_;
    search_forward_ = edit_forward_;
    Search(search_forward_);
  } else if (key.code == kBackspace || key.code == kDel) {
    if (!typed_.empty()) typed_.pop_back();
  } else if (key.code >= 0x20 && typed_.size() < kSearchMaximum) {
    typed_ += static_cast<char>(key.code);
  }
}

void ScrollbackView::Key(const app_screen::Key& key) {
  if (editing_) {
    EditSearch(key);
    return;
  }
  notice_.clear();
  dirty_ = true;
  // One line less than the window, so a line of the old page stays in view: 20 for the usual 21
  // rows.
  const int64_t page = std::max(1, rows_.count - 1);
  if (key.extended) {
    namespace scan = platform::scan;
    switch (key.code) {
      case scan::PgUp: MoveBy(-page); break;
      case scan::PgDn: MoveBy(page); break;
      case scan::Up: MoveBy(-1); break;
      case scan::Down: MoveBy(1); break;
      case scan::Home:
        top_ = ring_.First();
        following_ = false;
        Clamp();
        break;
      case scan::End:
        following_ = true;
        Clamp();
        break;
      default: break;
    }
    return;
  }
  switch (key.code) {
    case kEsc: done_ = true; break;
    case '/':
    case '?':
      editing_ = true;
      edit_forward_ = key.code == '/';
      typed_.clear();
      break;
    case 'n': Search(search_forward_); break;
    case 'N': Search(!search_forward_); break;
    default: break;
  }
}

// Handed to TakeArrivedInput as a callback: it puts the terminal's screen back and ends Run's
// loop.
void ScrollbackView::Leave() {
  done_ = true;
  platform::ShowOtherScreen(nullptr);
}

void ScrollbackView::Run() {
  following_ = true;
  Clamp();
  Draw();
  platform::ShowOtherScreen(&view_);
  while (!done_) {
    if (app_screen::KeyPressed()) {
      Key(app_screen::ReadFullKey());
      if (done_) break;
      Draw();  // a key is answered at once; only arriving data is paced
    }
    const bool had_input = TakeArrivedInput([this] { Leave(); });
    if (done_) return;  // a transfer started and ran on the terminal's screen
    // A row added to the ring matters even to a view that is scrolled back, since the line count
    // on the message row changes.
    if (ring_.End() != drawn_end_ || (following_ && platform::Screen().ChangeCount() != drawn_screen_)) {
      dirty_ = true;
    }
    const bool waiting = !had_input && !app_screen::KeyPressed();
    // Under steady input a change may wait up to the redraw interval; dirty_ stays set meanwhile,
    // so the last change is drawn once input pauses.
    if (dirty_ && (waiting || NowMs() - drawn_at_ms_ >= kRedrawMs)) Draw();
    if (waiting) WaitForInput();
  }
  platform::ShowOtherScreen(nullptr);
}

}  // namespace

void ConnectScrollback(TerminalApp& app) {
  for (EmulationKind kind : {EmulationKind::kVt, EmulationKind::kAnsi, EmulationKind::kHex}) {
    // Assigning replaces an earlier hook, so connecting again does not push rows twice. The hook
    // holds app by reference, so app must outlive it.
    EmulationOf(kind).ScrollOffHook = [&app](const platform::ScreenCell* row, int columns) {
      app.Scrollback.Push(row, columns);
    };
  }
}

void KeepWindowRows(TerminalApp& app) {
  const WindowRows rows = TerminalWindowRows(app);
  const platform::ScreenCell* cells = platform::Screen().Cells();
  // Trims blank rows from the bottom only, so blank rows between text are kept and an empty window
  // pushes nothing.
  int last = rows.count;
  while (last > 0 && RowIsBlank(cells + (rows.top + last - 2) * kColumns)) --last;
  for (int r = 0; r < last; ++r) app.Scrollback.Push(cells + (rows.top + r - 1) * kColumns, kColumns);
}

void ScrollbackCommand() {
  ScrollbackView view(App());
  view.Run();
}

}  // namespace talvern
