// libFuzzer entry for the Hayes result reader and classifier: a modem that
// says anything at all is read and classified in bounded time, and the
// reply and speed it leaves are within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modem/hayes_dialer.h"
#include "testing/memory_port.h"
#include "testing/virtual_tick_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvern::platform::VirtualTickSource clock;
  talvern::platform::ScopedTickSource scoped(clock);
  talvern::testing::MemoryPort port;
  port.Feed(std::string(reinterpret_cast<const char*>(data), size));
  talvern::HayesDialer modem(&port);
  for (int i = 0; i < 8 && port.HasInput(); ++i) {
    modem.AwaitResult(18);
    if (modem.LastReply.size() > 255 || modem.ConnectSpeed() < 0) std::abort();
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (talvern::ParseConnectSpeed(text, 13, '/') < 0) std::abort();
  return 0;
}
