#pragma once
// talvern [--comN=LINE]... [--emulation=vt|ansi] [CONFIG], or talvern --list: options anywhere
// before "--"; one other argument names the configuration file, a second one
// is an error. What a line name's form says is checked here, before the
// screen is taken: a host that does not answer is found only when the line
// opens.
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/terminal_emulation.h"

namespace talvern {

inline constexpr int kComPorts = 8;

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kList, kUsageError };
  Action action = Action::kRun;
  std::string error;                 // for kUsageError
  std::optional<std::string> config;  // the CONFIG argument, when given
  std::array<std::optional<std::string>, kComPorts> com_lines;  // --comN=LINE
  std::optional<EmulationKind> emulation;  // --emulation=vt|ansi
  // --comN=LINE@RATE: the rate the port opens at, 0 when none was given.
  std::array<int32_t, kComPorts> com_rates{};
  std::optional<std::string> log_file;  // --log FILE
  bool log_relative = false;            // --log-time=relative
  std::optional<std::size_t> scrollback_lines;  // --scrollback=LINES
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The host line of COMn (0-based): --comN, else the environment's
// TALVERN_COMn, else the built-in virtual modem.
std::string ComLineName(const CommandLine& command_line, int port);

// Why `name` cannot name a line ("tcp:nohost: expected tcp:HOST:PORT");
// empty when its form is right.
std::string LineNameError(std::string_view name);
// The first TALVERN_COMn whose line name is wrong, as "TALVERN_COMn=" and
// the reason; empty when all are right. Ports given by --comN are checked
// by ParseCommandLine.
std::string ComLinesError(const CommandLine& command_line);

// The emulation the user chose: --emulation, else the environment's
// TALVERN_EMULATION; none when neither is given. `error` says what is wrong
// with TALVERN_EMULATION's value.
std::optional<EmulationKind> ChosenEmulation(const CommandLine& command_line, std::string& error);

void PrintUsage(std::FILE* out);

inline constexpr const char* kBanner = "TALVERN 1.0 - A simple communications program using Parlanx";

}  // namespace talvern
