#pragma once
// The application on an in-memory port, the platform's cell screen, scripted
// keys and a virtual clock, so dialogs run to completion without a terminal
// and timed messages do not sleep.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/terminal_app.h"
#include "platform/console/host_terminal.h"
#include "platform/console/keyboard.h"
#include "platform/console/text_screen.h"
#include "testing/virtual_tick_source.h"
#include "testing/memory_port.h"

namespace talvern::apptest {

// An in-memory port with a port number and a modem that answers OK.
class TestPort : public testing::MemoryPort {
 public:
  explicit TestPort(const TerminalPortSettings& s) : MemoryPort(s.InSize, s.OutSize, s.PortOptions) {
    port_number_ = s.PortNumber;
    ConfigureLine(s.Baud, s.Parity, s.DataBits, s.StopBits);
    OnWrite([this](uint8_t c) {
      if (c == '\r' && answer_ok) Feed("\r\nOK\r\n");
    });
  }
  bool answer_ok = true;
};

// Keys from a script; before each key is read the screen is recorded, so a
// test can look at what a dialog showed while it waited.
class RecordingKeys final : public platform::KeySource {
 public:
  bool KeyPressed() override { return keys.KeyPressed(); }
  uint8_t ReadKey() override {
    std::vector<std::string> rows;
    // What the user sees: a view over the terminal paints its own screen.
    for (int row = 1; row <= platform::kScreenRows; ++row) rows.push_back(platform::ShownScreen().RowBytes(row));
    screens.push_back(std::move(rows));
    return keys.ReadKey();
  }
  // The screen shown before the n-th key read (0-based), row 1..25.
  const std::string& Shown(std::size_t n, int row) const { return screens.at(n).at(static_cast<std::size_t>(row - 1)); }
  bool EverShown(const std::string& text) const {
    for (const auto& screen : screens) {
      for (const auto& row : screen) {
        if (row.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

  platform::ScriptedKeys keys;
  std::vector<std::vector<std::string>> screens;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() : clock_tick_(clock_), key_scope_(keys_) {
    char pattern[] = "/tmp/talvern-app-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    platform::ResetScreen();
    ResetPopupStack();
    MessageRow = 23;
    StatusRow = 24;
    app_ = std::make_unique<TerminalApp>(
        [this](const TerminalPortSettings& s) -> CommPort* {
          ++opens_;
          if (failing_ports_.count(s.PortNumber)) {
            LastStatus = ecode::kNoUart;
            return nullptr;
          }
          return new TestPort(s);
        },
        [](CommPort* port) { delete port; });
    SetApp(app_.get());
  }
  ~AppTest() override {
    while (PopupStack.Count > 0) ClosePopup(PopupStack.Entries[PopupStack.Count]);
    PopupStack.Entries[0] = nullptr;
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The state after start-up: COM1 at 2400 8N1, RTS/CTS flow, the modem,
  // the capture buffer and the terminal window.
  void OpenDefaults() {
    TerminalPortSettings s;
    s.HardwareFlowOption = 10;
    ASSERT_TRUE(app_->TerminalUart.OpenTerminalPort(s));
    InstallPortHooks();
    app_->Modem = std::make_unique<TerminalModem>(&app_->TerminalUart.Port());
    ASSERT_TRUE(app_->Capture.Create());
    app_->TerminalWindow = OpenPopup(1, 2, 80, 22, NormalAttr, NormalAttr, false, "Terminal");
    PopupStack.Entries[0] = app_->TerminalWindow;
    opens_ = 0;
  }
  TestPort& Port() { return static_cast<TestPort&>(app_->TerminalUart.Port()); }
  // The port's stored line settings.
  struct LineSettings {
    int32_t baud = 0;
    uint8_t parity = 0;
    uint8_t data_bits = 0;
    uint8_t stop_bits = 0;
    friend bool operator==(const LineSettings&, const LineSettings&) = default;
  };
  LineSettings QueriedLine() {
    LineSettings s;
    Port().QueryLine(s.baud, s.parity, s.data_bits, s.stop_bits, false);
    return s;
  }
  std::string Row(int row) { return platform::Screen().RowBytes(row); }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  void Type(std::string_view text) { keys_.keys.PushText(text); }
  void Extended(uint8_t scan) { keys_.keys.PushExtended(scan); }
  uint64_t Bells() { return platform::Screen().BellCount(); }

  platform::VirtualTickSource clock_;
  platform::ScopedTickSource clock_tick_;
  RecordingKeys keys_;
  platform::ScopedKeySource key_scope_;
  std::unique_ptr<TerminalApp> app_;
  std::set<uint8_t> failing_ports_;
  int opens_ = 0;
  std::string dir_;
};

}  // namespace talvern::apptest
