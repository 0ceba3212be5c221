#pragma once
// talvern [--comN=LINE]... [CONFIG]: options first; the first other argument
// names the configuration file and any further ones are ignored.
#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace talvern {

inline constexpr int kComPorts = 8;

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  std::string error;                 // for kUsageError
  std::optional<std::string> config;  // the CONFIG argument, when given
  std::array<std::optional<std::string>, kComPorts> com_lines;  // --comN=LINE
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The host line of COMn (0-based): --comN, else the environment's
// TALVERN_COMn, else the built-in virtual modem.
std::string ComLineName(const CommandLine& command_line, int port);

void PrintUsage(std::FILE* out);

inline constexpr const char* kBanner = "TALVERN 1.0 - A simple communications program using Parlanx";

}  // namespace talvern
