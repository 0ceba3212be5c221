// libFuzzer entry for the Kermit receiver: the input's first line is the
// sender's Send-Init data, each later line one packet (its type, then its
// data field as on the line), all correctly framed with the agreed check.
// Whatever the sender claims, the engine ends on the virtual clock and
// writes nothing outside its receive directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transfer/kermit/kermit_engine.h"

namespace {

std::string Frame(char type, int seq, std::string data, uint8_t chkt) {
  const std::size_t check_len = talvern::kermit::CheckLength(chkt);
  data.resize(std::min<std::size_t>(data.size(), talvern::kermit::kMaxLen - 2 - check_len));
  std::string body = {static_cast<char>(talvern::kermit::ToChar(static_cast<uint8_t>(data.size() + 2 + check_len))),
                      static_cast<char>(talvern::kermit::ToChar(static_cast<uint8_t>(seq & 63))), type};
  body += data;
  uint8_t check[3];
  const std::size_t n =
      talvern::kermit::MakeCheck(chkt, reinterpret_cast<const uint8_t*>(body.data()), body.size(), check);
  return "\x01" + body + std::string(reinterpret_cast<char*>(check), n) + "\r";
}

// X packets' text would go to standard error, into the fuzzer's log.
class QuietKermit : public talvern::KermitEngine {
 public:
  using KermitEngine::KermitEngine;
  void ShowTextPacket() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const std::string init = lines[0];
  const uint8_t asked = init.size() >= 8 ? static_cast<uint8_t>(init[7]) : '1';
  const uint8_t chkt = asked == '2' || asked == '3' ? asked : '1';
  std::vector<std::string> chunks;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    chunks.push_back(Frame(lines[i][0], static_cast<int>(i), lines[i].substr(1), chkt));
  }
  talvern::fuzz::ReceiverHarness harness;
  harness.Script(chunks);
  harness.port().Feed(Frame('S', 0, init, '1'));
  QuietKermit engine(harness.port());
  harness.Receive(engine);
  return 0;
}
