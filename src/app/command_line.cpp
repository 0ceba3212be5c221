#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/lines/host_port.h"
#include "serial/line_rate.h"

namespace talvern {
namespace {

// Builds a fresh CommandLine, so ports and a configuration name gathered from earlier arguments
// are dropped.
CommandLine UsageError(std::string error) {
  CommandLine result;
  result.action = CommandLine::Action::kUsageError;
  result.error = std::move(error);
  return result;
}

// Cuts the prefix off only when it matches; on false the view is unchanged, so LineNameError can
// try one prefix after another on it.
bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// --comN=LINE, N = 1..8, into `result`; false with `result` the usage error.
bool ParseComOption(std::string_view arg, CommandLine& result) {
  std::string_view rest = arg.substr(5);  // after "--com"
  const std::size_t equals = rest.find('=');
  const std::string_view number = rest.substr(0, equals);
  if (equals == std::string_view::npos || number.empty()) {
    result = UsageError("expected --comN=LINE in '" + std::string(arg) + "'");
    return false;
  }
  if (number.size() != 1 || number[0] < '1' || number[0] > '8') {
    result = UsageError("there is no COM" + std::string(number) + " ('" + std::string(arg) +
                        "'): the ports are COM1 to COM8");
    return false;
  }
  std::string_view line = rest.substr(equals + 1);
  // A rate after the last '@' (an exec: command keeps its '@'s: user@host).
  const std::size_t at = line.rfind('@');
  if (at != std::string_view::npos && !line.starts_with("exec:")) {
    const std::string_view rate_text = line.substr(at + 1);
    const std::optional<int32_t> rate = uart::ParseBaudRate(rate_text);
    if (!rate) {
      result = UsageError("no such baud rate '" + std::string(rate_text) + "' in '" + std::string(arg) + "' (" +
                          std::to_string(uart::kLowestBaud) + " to " + std::to_string(uart::kHighestBaud) + ")");
      return false;
    }
    result.com_rates[static_cast<std::size_t>(number[0] - '1')] = *rate;
    line = line.substr(0, at);
  }
  if (line.empty()) {
    result = UsageError("empty line name in '" + std::string(arg) + "'");
    return false;
  }
  if (const std::string why = LineNameError(line); !why.empty()) {
    result = UsageError(std::string(arg.substr(0, 7)) + why);
    return false;
  }
  result.com_lines[static_cast<std::size_t>(number[0] - '1')] = std::string(line);
  return true;
}

// The value of an option given as NAME=VALUE or as NAME VALUE (the next
// argument, taken); false when there is none or it is empty.
bool TakeValue(std::string_view arg, std::string_view name, int argc, const char* const* argv, int& i,
               std::string_view& value) {
  if (arg.size() > name.size()) {
    value = arg.substr(name.size() + 1);
  } else {
    if (i + 1 >= argc) return false;
    value = argv[++i];
  }
  return !value.empty();
}

}  // namespace

// A branch whose prefix matches returns either way, so rest is still the full name at the next
// test. The parsed address is thrown away; only success counts.
std::string LineNameError(std::string_view name) {
  const std::string text(name);
  std::string_view rest = name;
  if (name == "pty" || name == "stdio" || name == "loopback" || name == "modem" || name.starts_with("modem,") ||
      name.starts_with("/")) {
    return {};
  }
  platform::HostPort address;
  if (TakePrefix(rest, "tcp:")) {
    if (platform::ParseHostPort(rest, platform::HostPortRules{}, address)) return {};
    return text + ": expected tcp:HOST:PORT";
  }
  if (TakePrefix(rest, "listen:")) {
    if (platform::ParseHostPort(rest, platform::kListenerRules, address)) return {};
    return text + ": expected listen:[ADDR:]PORT";
  }
  if (TakePrefix(rest, "exec:")) {
    if (rest.find_first_not_of(" \t") != std::string_view::npos) return {};
    return text + ": expected exec:COMMAND";
  }
  if (TakePrefix(rest, "fd:")) {
    // At most nine digits, so the largest number is 999999999, which fits a 32-bit int.
    if (!rest.empty() && rest.size() <= 9 && rest.find_first_not_of("0123456789") == std::string_view::npos) return {};
    return text + ": expected fd:NUMBER";
  }
  return "\"" + text + "\": unknown line (see talvern --help)";
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_done = true;
      } else if (arg == "--help" || arg == "-h") {
        result.action = CommandLine::Action::kHelp;
        return result;
      } else if (arg == "--list") {
        result.action = CommandLine::Action::kList;
        return result;
      } else if (arg == "--version" || arg == "-V") {
        result.action = CommandLine::Action::kVersion;
        return result;
      } else if (arg.starts_with("--emulation=")) {
        result.emulation = EmulationByName(arg.substr(12));
        if (!result.emulation) return UsageError("expected --emulation=vt, ansi or hex, not '" + std::string(arg) + "'");
      } else if (arg.starts_with("--com")) {
        if (!ParseComOption(arg, result)) return result;
      } else if (arg == "--log" || arg.starts_with("--log=")) {
        std::string_view file;
        if (!TakeValue(arg, "--log", argc, argv, i, file)) return UsageError("--log needs a FILE");
        result.log_file = std::string(file);
      } else if (arg == "--scrollback" || arg.starts_with("--scrollback=")) {
        std::string_view lines;
        const bool given = TakeValue(arg, "--scrollback", argc, argv, i, lines);
        if (!given || lines.size() > 7 || lines.find_first_not_of("0123456789") != std::string_view::npos) {
          return UsageError("--scrollback takes a number of lines (0 to 1000000)");
        }
        const long count = std::strtol(std::string(lines).c_str(), nullptr, 10);
        if (count > 1000000) return UsageError("--scrollback takes a number of lines (0 to 1000000)");
        result.scrollback_lines = static_cast<std::size_t>(count);
      } else if (arg.starts_with("--log-time=")) {
        const std::string_view kind = arg.substr(11);
        if (kind != "relative" && kind != "absolute") {
          return UsageError("expected --log-time=relative or --log-time=absolute, not '" + std::string(arg) + "'");
        }
        result.log_relative = kind == "relative";
      } else {
        return UsageError("unknown option '" + std::string(arg) + "'");
      }
      continue;
    }
    if (result.config) {
      return UsageError("only one configuration file may be given, not also '" + std::string(arg) + "'");
    }
    result.config = std::string(arg);
  }
  return result;
}

// The port is used as an index without a check and must be 0 to 7. Port 0 reads TALVERN_COM1, and
// a variable set to nothing counts as unset. The value comes back untested.
std::string ComLineName(const CommandLine& command_line, int port) {
  const auto& given = command_line.com_lines[static_cast<std::size_t>(port)];
  if (given) return *given;
  const std::string variable = "TALVERN_COM" + std::to_string(port + 1);
  const char* from_environment = std::getenv(variable.c_str());
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return "modem";
}

std::optional<EmulationKind> ChosenEmulation(const CommandLine& command_line, std::string& error) {
  if (command_line.emulation) return command_line.emulation;
  const char* from_environment = std::getenv("TALVERN_EMULATION");
  if (from_environment == nullptr || *from_environment == '\0') return std::nullopt;
  const std::optional<EmulationKind> kind = EmulationByName(from_environment);
  if (!kind) error = std::string("TALVERN_EMULATION=") + from_environment + ": expected vt or ansi";
  return kind;
}

std::string ComLinesError(const CommandLine& command_line) {
  for (int port = 0; port < kComPorts; ++port) {
    if (command_line.com_lines[static_cast<std::size_t>(port)]) continue;  // checked with its option
    const std::string why = LineNameError(ComLineName(command_line, port));
    if (!why.empty()) return "TALVERN_COM" + std::to_string(port + 1) + "=" + why;
  }
  return {};
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: talvern [--comN=LINE[@RATE]]... [--emulation=vt|ansi|hex] [--log FILE] [CONFIG]\n"
               "       talvern [--comN=LINE[@RATE]]... [--emulation=vt|ansi|hex] [--log FILE] NAME\n"
               "       talvern --list\n"
               "A serial-communications terminal with XMODEM, YMODEM, ZMODEM, Kermit and ASCII transfers.\n"
               "\n"
               "CONFIG is the configuration file read at start-up (default TALVERN.DAT).\n"
               "NAME, when no file has that name, is an entry of the dialling directory\n"
               "($XDG_CONFIG_HOME/talvern/directory, Alt-P) to call at start-up.\n"
               "\n"
               "  --comN=LINE  connect COMN (N = 1..8) to LINE; overrides TALVERN_COMN\n"
               "  --comN=LINE@RATE  the same, and open the port at RATE (110 to\n"
               "               12000000, e.g. /dev/ttyUSB0@921600) whatever CONFIG says\n"
               "  --emulation=vt|ansi|hex\n"
               "               how received text is shown; overrides TALVERN_EMULATION.\n"
               "               vt: an xterm (TERM=xterm), UTF-8, for Linux hosts and boards'\n"
               "               consoles; ansi: CP437 and ANSI colours (TERM=ansi), for BBSes;\n"
               "               hex: every byte in hex beside its character (TERM=dumb).\n"
               "               Default: ansi through a modem (and after an F3 dial), vt on\n"
               "               every other line. F5 E switches while running.\n"
               "  --log FILE   append what the screen receives to FILE as text lines,\n"
               "               each stamped with the local time (ISO 8601, milliseconds);\n"
               "               control sequences are left out (L in F5 starts one too)\n"
               "  --log-time=relative|absolute\n"
               "               stamp with the time since the log began (+HH:MM:SS.mmm)\n"
               "               or with the local time (the default)\n"
               "  --scrollback=LINES\n"
               "               keep LINES rows that scroll off the window (default 10000,\n"
               "               at most 1000000) for the scroll-back view, Alt-S\n"
               "  --list       list the serial devices present (/dev/serial/by-id names\n"
               "               with their devices, then ttyS, ttyUSB, ttyACM) and exit\n"
               "  --help       show this help and exit\n"
               "  --version    show the version and exit\n"
               "\n"
               "LINE is a serial device path (/dev/ttyUSB0), pty, tcp:HOST:PORT,\n"
               "listen:[ADDR:]PORT, exec:COMMAND, stdio, loopback or modem[,...].\n"
               "A COM port without a line has the built-in virtual modem, which dials\n"
               "HOST:PORT over TCP (F3, or ATDT in the terminal): telnet when the host\n"
               "opens with telnet negotiation, raw TCP otherwise; telnet:HOST:PORT and\n"
               "raw:HOST:PORT force one.\n"
               "\n"
               "Alt-B sends a BREAK (about 250 ms) and Alt-T drops or raises DTR.\n"
               "Alt-O opens a line again whose far end ended (an exec: program, a\n"
               "closed tcp: connection). Backspace sends DEL in ANSI mode (B in F5: ^H);\n"
               "other Alt-letters send ESC and the letter.\n"
               "A serial device that goes away (unplugged) leaves\n"
               "TALVERN running: the status line says it is gone, and it is reopened with\n"
               "the same settings when its path comes back. A ZMODEM sender (sz) or\n"
               "receiver (rz) on the far side starts the download or offers the upload by\n"
               "itself; Z in the F5 options turns that off.\n"
               "\n"
               "Exit status: 0 after Alt-X, 1 after a fatal error, 2 for a bad command line.\n");
}

}  // namespace talvern
