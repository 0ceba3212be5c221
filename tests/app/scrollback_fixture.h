#pragma once
// The terminal loop on an in-memory port for the scroll-back's tests: the
// loop opens its own window, the ANSI emulation draws, and a view left
// open by a failed test does not outlive it.
#include <string>

#include "app/terminal_emulation.h"
#include "app_fixture.h"
#include "platform/console/host_terminal.h"

namespace talvern::apptest {

class ScrollbackLoopTest : public AppTest {
 protected:
  void SetUp() override {
    OpenDefaults();
    ClosePopup(app_->TerminalWindow);
    PopupStack.Entries[0] = nullptr;
    SelectEmulation(EmulationKind::kAnsi);
  }
  void TearDown() override { platform::ShowOtherScreen(nullptr); }
  static std::string Trimmed(std::string row) { return row.substr(0, row.find_last_not_of(' ') + 1); }
  // A row the ring keeps, as text.
  std::string RingText(uint64_t n) {
    std::string text;
    for (const auto& cell : app_->Scrollback.At(n)) text += static_cast<char>(cell.ch);
    return Trimmed(text);
  }
};

}  // namespace talvern::apptest
