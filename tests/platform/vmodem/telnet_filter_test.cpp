/*
 * Checks both directions of the Telnet layer between the modem and a server. Receive splits wire
 * bytes into user data and the replies to send back, while Send escapes user data for the wire.
 * Both depend on what has been negotiated so far, so the order of calls on one filter matters.
 */
#include "platform/vmodem/telnet_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern::platform {
namespace {

using namespace telnet;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

void Receive(TelnetFilter& f, const std::string& in, std::string& data, std::string& reply) {
  f.Receive(reinterpret_cast<const uint8_t*>(in.data()), in.size(), data, reply);
}

TEST(TelnetFilter, OffersBinaryAndSuppressGoAhead) {
  TelnetFilter f;
  EXPECT_EQ(f.Start(), Bytes({kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kSuppressGoAhead, kIac,
                              kDo, kSuppressGoAhead}));
}

TEST(TelnetFilter, NegotiatesAsAMinimalClient) {
  struct Case {
    std::string in;
    std::string reply;
  };
  // One filter serves all the cases in order, since each builds on the last: the second WILL ECHO
  // is silent only because the first was accepted. Start comes first so that DO and WILL BINARY
  // read as answers.
  TelnetFilter f;
  f.Start();
  const Case cases[] = {
      // Answers to our own requests are not answered again.
      {Bytes({kIac, kDo, kBinary, kIac, kWill, kBinary}), ""},
      {Bytes({kIac, kWill, kEcho}), Bytes({kIac, kDo, kEcho})},
      {Bytes({kIac, kWill, kEcho}), ""},  // already in effect
      {Bytes({kIac, kDo, 24}), Bytes({kIac, kWont, 24})},      // terminal type
      {Bytes({kIac, kDo, 31}), Bytes({kIac, kWont, 31})},      // window size
      {Bytes({kIac, kWill, 5}), Bytes({kIac, kDont, 5})},      // status
      {Bytes({kIac, kWont, kEcho}), Bytes({kIac, kDont, kEcho})},
      {Bytes({kIac, kDont, kSuppressGoAhead}), ""},  // refused our offer: fine
  };
  for (const Case& c : cases) {
    std::string data, reply;
    Receive(f, c.in, data, reply);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(data, "");
  }
  EXPECT_TRUE(f.binary_in());
  EXPECT_TRUE(f.binary_out());
}

TEST(TelnetFilter, DataStaysEightBitClean) {
  TelnetFilter f;
  f.Start();
  std::string data, reply;
  Receive(f, Bytes({kIac, kDo, kBinary, kIac, kWill, kBinary}), data, reply);
  std::string all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  std::string wire;
  f.Send(reinterpret_cast<const uint8_t*>(all.data()), all.size(), wire);
  // The total also shows that binary mode adds no NUL after the CR among the 256 values.
  EXPECT_EQ(wire.size(), 257u);  // 0xFF doubled
  EXPECT_EQ(wire.substr(255), Bytes({kIac, kIac}));
  // Split anywhere, the server's doubled 0xFF and commands come out as data.
  const std::string from_server = Bytes({'a', kIac, kIac, 'b', kIac, 241, 'c', kIac, kSb, 24, 1, kIac, kSe, 'd'});
  // Splits 0 to 14 of the 14 bytes. Split 2 ends the first piece on a lone IAC, so the filter must
  // remember a half-read command between calls.
  for (std::size_t split = 0; split <= from_server.size(); ++split) {
    TelnetFilter g;
    std::string d, r;
    Receive(g, from_server.substr(0, split), d, r);
    Receive(g, from_server.substr(split), d, r);
    EXPECT_EQ(d, Bytes({'a', 0xFF, 'b', 'c', 'd'})) << split;
  }
}

TEST(TelnetFilter, WithoutBinaryCarriageReturnGetsNul) {
  // Start is never called and nothing is agreed, so both directions follow the plain rules: CR NUL
  // stands for a bare CR, and CR LF passes through.
  TelnetFilter f;
  std::string wire;
  const uint8_t cr[] = {'\r', 'x'};
  f.Send(cr, 2, wire);
  EXPECT_EQ(wire, Bytes({'\r', 0, 'x'}));
  std::string data, reply;
  Receive(f, Bytes({'\r', 0, '\r', '\n'}), data, reply);
  EXPECT_EQ(data, "\r\r\n");
}

}  // namespace
}  // namespace talvern::platform
