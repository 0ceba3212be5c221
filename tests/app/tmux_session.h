#pragma once
// One program in its own tmux server (own socket, own temporary directory),
// in an 80x25 pane that stays after the program ends so its last screen and
// exit status can be read. The server is always killed on destruction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/shell_command.h"

namespace talvern::e2e {

using ::talvern::testing::Quote;
using ::talvern::testing::Shell;

inline std::string TalvernBinary() { return std::string(TALVERN_BINARY_DIR) + "/talvern"; }

class TmuxSession {
 public:
  explicit TmuxSession(const std::string& name) {
    char pattern[] = "/tmp/talvern-e2e-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
    socket_ = "talvern-" + name + "-" + std::to_string(::getpid());
    for (char& c : socket_) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';  // a parameterised test's name has '/'
    }
    std::ofstream conf(dir_ + "/tmux.conf");
    conf << "set -g remain-on-exit on\n"
            "set -g default-terminal xterm-256color\n"
            "set -g status off\n"
            "set -g history-limit 0\n";
  }
  ~TmuxSession() {
    Tmux("kill-server");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  const std::string& dir() const { return dir_; }

  // Starts `command` (a shell command line) in an 80x25 pane, in dir(). The
  // user's own settings folder is one inside dir(), so no test reads or
  // writes the real one.
  // A pane of another size than 80x25 may be asked for.
  bool Start(const std::string& command, int columns = 80, int rows = 25) {
    int status = 0;
    Shell("cd " + Quote(dir_) + " && XDG_CONFIG_HOME=" + Quote(dir_ + "/config") + " tmux -L " + socket_ + " -f " + Quote(dir_ + "/tmux.conf") +
              " new-session -d -s main -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " +
              Quote(command),
          &status);
    return status == 0;
  }
  // tmux send-keys: key names (F2, Enter, M-x, C-c) or, with `literal`, text.
  void Keys(const std::string& keys, bool literal = false) {
    Tmux("send-keys -t main " + std::string(literal ? "-l " : "") + keys);
  }
  void Type(const std::string& text) { Keys(Quote(text), true); }
  // Pasted as a terminal pastes: bracketed when the program in the pane
  // asked for bracketed paste.
  void Paste(const std::string& text) {
    Tmux("set-buffer -b paste " + Quote(text));
    Tmux("paste-buffer -p -d -b paste -t main");
  }
  // The pane as text, one line per row; with `escapes` the colours too.
  std::string Capture(bool escapes = false) {
    return Tmux(std::string("capture-pane -p -t main") + (escapes ? " -e" : ""));
  }
  std::string Row(int row) {
    std::istringstream lines(Capture());
    std::string line;
    for (int i = 1; std::getline(lines, line); ++i) {
      if (i == row) return line;
    }
    return {};
  }
  // Polls the pane until `ok` holds for its text, for at most `seconds`.
  bool WaitUntil(const std::function<bool(const std::string&)>& ok, double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      if (ok(Capture())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  bool WaitFor(const std::string& text, double seconds = 30) {
    return WaitUntil([&](const std::string& screen) { return screen.find(text) != std::string::npos; },
                     seconds);
  }
  bool Dead() { return Tmux("display-message -p -t main '#{pane_dead}'").starts_with("1"); }
  // The exit status of the pane's command once it has ended, else -1.
  int WaitExit(double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!Dead()) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::atoi(Tmux("display-message -p -t main '#{pane_dead_status}'").c_str());
  }
  // Whether the pane's cursor is shown (the program may hide it).
  bool CursorVisible() { return Tmux("display-message -p -t main '#{cursor_flag}'").starts_with("1"); }
  pid_t PanePid() { return std::atoi(Tmux("display-message -p -t main '#{pane_pid}'").c_str()); }
  // The direct children of `pid`.
  static std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> kids;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t kid;
    while (in >> kid) kids.push_back(kid);
    return kids;
  }

 private:
  std::string Tmux(const std::string& args) { return Shell("tmux -L " + socket_ + " " + args); }

  std::string dir_;
  std::string socket_;
};

}  // namespace talvern::e2e
