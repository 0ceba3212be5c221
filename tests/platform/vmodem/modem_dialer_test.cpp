/*
 * Runs ParseDialString over a table of dial strings and compares the host, port and protocol it
 * yields. A missing port becomes 23, scheme names match in either case, and a missing host or a
 * port above 65535 fails the parse.
 */
#include "platform/vmodem/modem_dialer.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern::platform {
namespace {

TEST(DialString, ASchemeForcesTelnetOrRawAndWithoutOneTheFarEndDecides) {
  struct Case {
    std::string number;
    bool ok;
    std::string host;
    uint16_t port;
    DialProtocol protocol;
  };
  // Seventy-two characters, to show that a long name comes back whole with its port still split
  // off.
  const std::string long_name = std::string(60, 'b') + ".example.org";
  const Case cases[] = {
      {"bbs.example.org", true, "bbs.example.org", 23, DialProtocol::kDetect},
      {"127.0.0.1:41004", true, "127.0.0.1", 41004, DialProtocol::kDetect},
      {"telnet:127.0.0.1:41002", true, "127.0.0.1", 41002, DialProtocol::kTelnet},
      {"TELNET:bbs:2323", true, "bbs", 2323, DialProtocol::kTelnet},
      {"raw:127.0.0.1:7", true, "127.0.0.1", 7, DialProtocol::kRaw},
      {"Raw:host", true, "host", 23, DialProtocol::kRaw},
      {"telnet:" + long_name + ":2323", true, long_name, 2323, DialProtocol::kTelnet},
      {"telnet:", false, "", 0, DialProtocol::kTelnet},
      {"raw:", false, "", 0, DialProtocol::kRaw},
      {"host:99999", false, "", 0, DialProtocol::kDetect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    DialTarget target;
    ASSERT_EQ(ParseDialString(c.number, target), c.ok);
    // The values in a failing row are placeholders: what the parser leaves in the target then is
    // not checked.
    if (!c.ok) continue;
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.protocol, c.protocol);
  }
}

}  // namespace
}  // namespace talvern::platform
