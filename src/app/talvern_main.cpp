// TALVERN: a serial-communications terminal.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "talvern_version.h"

#include "app/command_line.h"
#include "app/config_paths.h"
#include "app/user_settings.h"
#include "app/dialling_directory.h"
#include "app/startup.h"
#include "app/terminal_app.h"
#include "app/terminal_host.h"
#include "app/terminal_port.h"
#include "app/text_format.h"
#include "app/transfer_commands.h"
#include "platform/console/host_terminal.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/lines/serial_device_list.h"
#include "platform/pc/pc_serial_ports.h"
#include "platform/vmodem/virtual_modem.h"
#include "serial/port_registry.h"
#include "serial/uart_driver.h"

namespace {

// What the user needs to put right when a COM port's line would not open.
std::string LineFailureDetail(uint8_t port) {
  // StartTerminal calls this through app.LineFailureDetail after a failed open and hands the text
  // to FatalExit.
  const std::string name = talvern::platform::ComLineName(port);
  std::string error = talvern::platform::ComLineError(port);
  if (error.empty()) error = "no UART answers there";
  std::string detail = talvern::PortName(port).str() + " is mapped to " + name + ": " + error;
  // Without its first letter the text matches both "Permission denied" and "permission denied".
  if (error.find("ermission denied") != std::string::npos) {
    detail += "\n(a serial device usually needs membership of its group, e.g. dialout)";
  }
  // Ports count from 0 but the options from 1: port 0 is set with --com1.
  detail += "\nChoose another line with --com" + std::to_string(port + 1) + "=LINE (see talvern --help).";
  return detail;
}

// A new pseudo-terminal is useless until the user knows its name.
std::string LineNotice(uint8_t port) {
  const talvern::platform::HostLine* line = talvern::platform::ComHostLine(port);
  if (line == nullptr) return {};
  const std::string what = line->Describe();
  // Other kinds of line give an empty notice, for which StartTerminal shows nothing.
  if (!what.starts_with("pty ")) return {};
  return talvern::PortName(port).str() + " is " + what;
}

// Exit status 2 stands for a bad command line; main returns 1 when the terminal or the log cannot
// be had.
int UsageError(const std::string& why) {
  std::fprintf(stderr, "talvern: %s\nTry 'talvern --help' for more information.\n", why.c_str());
  return 2;
}

talvern::LineState LineStateOf(uint8_t port) {
  namespace line_control = talvern::platform::line_control;
  const talvern::platform::HostLine* line = talvern::platform::ComHostLine(port);
  talvern::LineState state;
  // Cleared ahead of the null check, so a port with no host line reports neither DTR nor break.
  state.has_dtr = false;
  state.has_break = false;
  if (line == nullptr) return state;
  const uint8_t controls = line->Controls();
  state.has_dtr = (controls & line_control::kDtr) != 0;
  state.has_break = (controls & line_control::kBreak) != 0;
  state.has_rate = line->HasLineRate();
  state.gone = line->Gone();
  // Lines of another kind fail the cast and leave virtual_modem and online at their defaults.
  if (const auto* modem = dynamic_cast<const talvern::platform::VirtualModemLine*>(line)) {
    state.virtual_modem = true;
    state.online = modem->Connected();
  }
  // Once this is not empty, the status line shows it in place of the baud rate and the other
  // settings.
  state.ended = line->EndReason();
  return state;
}

// The port is closed meanwhile. A fresh line of the same name is opened
// beside the old one, which stays when the fresh one cannot be had (a host
// that no longer answers). A line that holds its device or its listening
// port is let go first, and then there is nothing to fall back on.
std::string ReopenLine(uint8_t port) {
  namespace platform = talvern::platform;
  const std::string name = platform::ComLineName(port);
  // Judged by the name alone: "/dev/ttyS0" and "listen:2323" hold something, "telnet:host:23" does
  // not. A new kind of line that holds its resource exclusively must be matched here, or its
  // second open runs while the old line still has it.
  const bool holds_a_resource =
      name.starts_with("/") || name.starts_with("listen:") || name.find("listen=") != std::string::npos;
  std::string error;
  if (!holds_a_resource) {
    std::unique_ptr<platform::HostLine> fresh = platform::OpenHostLine(name, error);
    // An empty result means success to the caller, so a failure without a text of its own gets
    // this one.
    if (!fresh) return error.empty() ? "it does not open" : error;
    platform::AttachComLine(port, std::move(fresh));
    return {};
  }
  platform::SetComLine(port, name);
  if (platform::OpenComLine(port)) return {};
  error = platform::ComLineError(port);
  return error.empty() ? "it does not open" : error;
}

// The directory entry the command line's one argument names, when no file
// has that name (a configuration file is found first); else empty. Lines of
// the directory that are not entries are named on the way.
std::string DirectoryEntryNamed(const talvern::CommandLine& command_line) {
  // An existing file wins over an entry of the same name.
  if (!command_line.config || talvern::FileExists(*command_line.config)) return {};
  const std::string path = talvern::DirectoryFilePath();
  if (path.empty()) return {};
  talvern::DiallingDirectory directory;
  std::vector<talvern::DirectoryProblem> problems;
  std::string error;
  // An unreadable directory does not end the program: the error is printed, and main then takes
  // the argument for a configuration file name.
  if (!talvern::LoadDirectoryFile(path, directory, problems, error)) {
    std::fprintf(stderr, "talvern: %s\n", error.c_str());
    return {};
  }
  for (const talvern::DirectoryProblem& problem : problems) {
    std::fprintf(stderr, "talvern: %s:%d: %s\n", path.c_str(), problem.line, problem.why.c_str());
  }
  // Hands back the name, not a position, because StartTerminal loads the directory again and looks
  // the entry up itself.
  return directory.Find(*command_line.config) ? *command_line.config : std::string();
}

}  // namespace

// Runs in the order the steps depend on: what can be refused from the command line comes first,
// while stderr still reaches the user, then the ports and the driver, then the full screen, and
// last the app with its hooks. After StartHostTerminal succeeds, each return from here must be
// preceded by StopHostTerminal.
int main(int argc, char** argv) {
  using talvern::CommandLine;
  const CommandLine command_line = talvern::ParseCommandLine(argc, argv);
  switch (command_line.action) {
    case CommandLine::Action::kHelp:
      talvern::PrintUsage(stdout);
      return 0;
    case CommandLine::Action::kList:
      for (const auto& device : talvern::platform::ListSerialDevices()) {
        std::printf("%s\n", talvern::platform::SerialDeviceText(device).c_str());
      }
      return 0;
    case CommandLine::Action::kVersion:
      std::printf("talvern %s\n%s\n", TALVERN_VERSION, talvern::kBanner);
      return 0;
    case CommandLine::Action::kUsageError:
      return UsageError(command_line.error);
    case CommandLine::Action::kRun:
      break;
  }
  if (const std::string why = talvern::ComLinesError(command_line); !why.empty()) return UsageError(why);
  const std::string start_entry = DirectoryEntryNamed(command_line);
  std::string emulation_error;
  const auto chosen_emulation = talvern::ChosenEmulation(command_line, emulation_error);
  if (!emulation_error.empty()) return UsageError(emulation_error);
  // Checked after help, list and version have returned, so the output of those can still go to a
  // pipe or a file.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "talvern: standard input and output must be a terminal\n");
    return 1;
  }

  namespace platform = talvern::platform;
  platform::InstallVirtualModemLine();
  // On the full screen a notice would scribble over it; the terminal names
  // a new pty on its message row instead.
  platform::SetLineNoticeSink([](const std::string& text) {
    // The question is asked at each notice, not once here, so notices sent before the full screen
    // starts still reach stderr.
    if (!platform::HostTerminalActive()) std::fprintf(stderr, "TALVERN: %s\n", text.c_str());
  });
  platform::InstallComPorts();
  for (int port = 0; port < talvern::kComPorts; ++port) {
    // Ports without a --com option keep what InstallComPorts gave them.
    if (command_line.com_lines[port]) platform::SetComLine(port, *command_line.com_lines[port]);
  }
  talvern::uart::InitUartDriver();
  talvern::InstallCaptureExitProcedure();
  platform::StartInterruptDispatcher();
  if (!platform::StartHostTerminal()) {
    std::fprintf(stderr, "talvern: cannot take the terminal: %s\n", std::strerror(errno));
    return 1;
  }
  talvern::InstallHostTerminalHooks({platform::StopHostTerminal, platform::SuspendHostTerminal,
                                     platform::ResumeHostTerminal, platform::HostTerminalActive});

  // Static storage means that exit() destroys the app too, and its destructor clears the
  // current-app pointer.
  static talvern::TerminalApp app(talvern::OpenUartTerminalPort, talvern::CloseUartTerminalPort);
  app.StartEntry = start_entry;
  // The command line's number wins over the saved setting; with neither, the buffer keeps its own
  // default capacity.
  if (command_line.scrollback_lines) {
    app.Scrollback.SetCapacity(*command_line.scrollback_lines);
  } else if (const auto saved = talvern::ReadScrollbackLinesSetting(talvern::UserSettingsPath())) {
    app.Scrollback.SetCapacity(*saved);
  }
  if (command_line.log_relative) app.LogStampKind = talvern::LogStamp::kRelative;
  if (command_line.log_file) {
    app.LogName.Assign(*command_line.log_file);
    std::string error;
    if (!app.Log.Open(*command_line.log_file, app.LogStampKind, error)) {
      // The full screen is given up first so that the message lands on the ordinary terminal and
      // stays readable.
      platform::StopHostTerminal();
      std::fprintf(stderr, "talvern: cannot open the log %s\n", error.c_str());
      return 1;
    }
  }
  // The one argument is either a file or an entry. If "bbs" was found in the directory, it becomes
  // StartEntry and the default configuration file is loaded instead.
  const bool config_named = command_line.config && start_entry.empty();
  app.ConfigFileName = config_named ? *command_line.config : talvern::DefaultConfigPath();
  app.SetComLine = [](uint8_t port, const std::string& line) { talvern::platform::SetComLine(port, line); };
  app.ComLineName = talvern::platform::ComLineName;
  for (int port = 0; port < talvern::kComPorts; ++port) app.ComRates[port] = command_line.com_rates[port];
  app.LineFailureDetail = LineFailureDetail;
  app.LineNotice = LineNotice;
  app.LineStateOf = LineStateOf;
  app.ChosenEmulation = chosen_emulation;
  // StartTerminal calls this when no emulation was chosen. The line's name is read at that moment,
  // by when a directory entry's line may have replaced the one set above.
  app.DefaultEmulationOf = [](uint8_t port) {
    return talvern::DefaultEmulationForLine(talvern::platform::ComLineName(port));
  };
  app.LineStateChanges = talvern::platform::LineStateChanges;
  app.ReopenLine = ReopenLine;
  app.UploadCommand = talvern::UploadCommand;
  app.DownloadCommand = talvern::DownloadCommand;
  app.ZmodemCommand = talvern::ZmodemAutoStart;
  const int code = talvern::RunTerminal(app);
  // RunTerminal has already closed the port and cleared the window, which needs the host terminal
  // still running.
  platform::StopHostTerminal();
  return code;
}
