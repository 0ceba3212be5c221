// libFuzzer entry for what the virtual modem takes from outside: the bytes
// the computer types in command mode (line reader and command parser) and
// the bytes a telnet server sends. Checks the parser's promises: registers
// stay in range, a dial always has a number, the result wording has its
// frame; and the telnet filter's: never more data than came in, answers are
// whole commands.
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/virtual_modem_commands_fuzz.cpp src/platform/at_command_parser.cpp \
//     src/platform/telnet_filter.cpp -o virtual_modem_commands_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/vmodem/at_command_parser.h"
#include "platform/vmodem/telnet_filter.h"

using namespace talvern::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ModemSettings settings = ModemSettings::Defaults();
  AtLineReader reader;
  for (size_t i = 0; i < size; ++i) {
    if (!reader.Feed(data[i], settings)) continue;
    if (reader.body().size() > 250) std::abort();
    const AtOutcome out = ExecuteAtCommand(reader.body(), settings);
    if (settings.selected_register >= kModemRegisterCount) std::abort();
    if (settings.result_level > 4 || settings.dcd_mode > 1 || settings.dtr_mode > 3) std::abort();
    if (!out.error && out.action == AtAction::kDial && out.dial_number.empty()) std::abort();
    const std::string text = FormatResult(ModemResult::kConnect, 2400, settings);
    if (!settings.quiet && text.empty()) std::abort();
  }

  TelnetFilter telnet;
  telnet.Start();
  std::string received, reply;
  telnet.Receive(data, size, received, reply);
  if (received.size() > size) std::abort();
  // Whole commands: a verb and its option, or a subnegotiation to IAC SE.
  for (size_t i = 0; i < reply.size();) {
    if (i + 2 >= reply.size() || static_cast<uint8_t>(reply[i]) != telnet::kIac) std::abort();
    const uint8_t verb = static_cast<uint8_t>(reply[i + 1]);
    if (verb == telnet::kSb) {
      const size_t end = reply.find("\xFF\xF0", i + 3);
      if (end == std::string::npos) std::abort();
      i = end + 2;
    } else if (verb >= telnet::kWill) {
      i += 3;
    } else {
      std::abort();
    }
  }
  return 0;
}
