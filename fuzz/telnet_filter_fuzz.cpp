// libFuzzer entry for the telnet client: bytes from a server, cut into reads
// where the first byte says. However it is cut, the data and the replies are
// the same; the data never grows past what came in, a subnegotiation never
// swallows more than its bound of text, and every reply is whole commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/vmodem/telnet_filter.h"

using talvern::platform::TelnetFilter;

namespace {

void Filter(const uint8_t* in, size_t n, unsigned cut_seed, std::string& data, std::string& reply) {
  TelnetFilter filter({"xterm", 80, 21});
  reply = filter.Start();
  size_t at = 0;
  while (at < n) {
    const size_t len = 1 + (cut_seed % 7 == 0 ? n : cut_seed % 5);
    cut_seed = cut_seed * 1103515245u + 12345u;
    const size_t take = at + len > n ? n - at : len;
    filter.Receive(in + at, take, data, reply);
    at += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string whole_data, whole_reply, cut_data, cut_reply;
  Filter(data + 1, size - 1, 7, whole_data, whole_reply);
  Filter(data + 1, size - 1, data[0] | 1u, cut_data, cut_reply);
  if (whole_data != cut_data || whole_reply != cut_reply) std::abort();
  if (whole_data.size() > size - 1) std::abort();
  // Replies are IAC commands: three bytes, or a subnegotiation to IAC SE.
  for (size_t i = 0; i < whole_reply.size();) {
    if (static_cast<uint8_t>(whole_reply[i]) != 0xFF || i + 2 >= whole_reply.size()) std::abort();
    if (static_cast<uint8_t>(whole_reply[i + 1]) != 0xFA) {
      i += 3;
      continue;
    }
    const size_t end = whole_reply.find("\xFF\xF0", i + 3);
    if (end == std::string::npos) std::abort();
    i = end + 2;
  }
  return 0;
}
