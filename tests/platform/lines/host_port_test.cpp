#include "platform/lines/host_port.h"

#include <gtest/gtest.h>

namespace talvern::platform {
namespace {

constexpr HostPortRules kConnect{};
// Supplies 23 as the port when the text has none. A colon with nothing after it is still an error.
constexpr HostPortRules kDial{"", 23, false};

TEST(HostPort, EachFormReadsItsTexts) {
  struct Case {
    const char* text;
    HostPortRules rules;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      // tcp:HOST:PORT
      {"example.org:2323", kConnect, true, "example.org", 2323},
      {"[::1]:80", kConnect, true, "::1", 80},
      {"::1:80", kConnect, true, "::1", 80},  // the last colon starts the port
      {"nohostport", kConnect, false, "", 0},
      {"host:", kConnect, false, "", 0},
      {":80", kConnect, false, "", 0},
      {"host:0", kConnect, false, "", 0},
      {"host:65536", kConnect, false, "", 0},
      {"host:8x", kConnect, false, "", 0},
      {"[::1", kConnect, false, "", 0},
      {"[::1]80", kConnect, false, "", 0},
      // listen:[ADDR:]PORT
      {"2323", kListenerRules, true, "127.0.0.1", 2323},
      {"0", kListenerRules, true, "127.0.0.1", 0},
      {"0.0.0.0:23", kListenerRules, true, "0.0.0.0", 23},
      {"[::]:23", kListenerRules, true, "::", 23},
      {"", kListenerRules, false, "", 0},
      {"1.2.3.4:x", kListenerRules, false, "", 0},
      {"65536", kListenerRules, false, "", 0},
      // the modem's dial string: the port may be left out
      {"bbs.example.org", kDial, true, "bbs.example.org", 23},
      {"10.0.0.1:2323", kDial, true, "10.0.0.1", 2323},
      {"::1", kDial, true, "::1", 23},  // a bare IPv6 address is all host
      {"[::1]", kDial, true, "::1", 23},
      {"[fe80::1]:2323", kDial, true, "fe80::1", 2323},
      {"127.0.0.1:", kDial, false, "", 0},
      {"127.0.0.1:99999", kDial, false, "", 0},
      {"[::1]:", kDial, false, "", 0},
      {"", kDial, false, "", 0},
  };
  for (const Case& c : cases) {
    // Filled with a host no case expects, so a parser that wrote its result before finding an
    // error would be noticed.
    HostPort got{"unchanged", 7};
    EXPECT_EQ(ParseHostPort(c.text, c.rules, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.host, c.host) << c.text;
      EXPECT_EQ(got.port, c.port) << c.text;
    } else {
      EXPECT_EQ(got.host, "unchanged") << c.text;
    }
  }
}

}  // namespace
}  // namespace talvern::platform
