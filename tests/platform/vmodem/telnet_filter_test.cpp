/*
 * Plays a telnet server's side of the line against TelnetFilter and checks the two outputs of
 * Receive: data for the computer and replies for the server. Start makes the opening offers, after
 * which the server's agreement to them draws no further reply. Send goes the other way, escaping
 * the computer's bytes for the wire. The filter keeps state between calls, so the order of calls
 * on one filter matters.
 */
#include "platform/vmodem/telnet_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace talvern::platform {
namespace {

using namespace telnet;

// Takes ints so that zero and values above 127 can be listed beside plain characters; a string
// literal would be cut at its first NUL.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Both strings are added to, not replaced, so a test can pass a stream in pieces and compare the
// total. Clear them between steps that are to be judged apart.
void Receive(TelnetFilter& f, const std::string& in, std::string& data, std::string& reply) {
  f.Receive(reinterpret_cast<const uint8_t*>(in.data()), in.size(), data, reply);
}

TEST(TelnetFilter, OffersBinaryAndSuppressGoAhead) {
  TelnetFilter f;
  EXPECT_EQ(f.Start(), Bytes({kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kSuppressGoAhead, kIac,
                              kDo, kSuppressGoAhead}));
}

// One server conversation, step by step: what each request draws.
TEST(TelnetFilter, AnswersARequestOnlyWhenItChangesAnOptionsState) {
  struct Case {
    const char* what;
    std::string in;
    std::string reply;
  };
  // These settings come back in the answers below, the size as two bytes a number with the high
  // one first: 80 as 0, 80 and 21 as 0, 21.
  TelnetFilter f({"xterm", 80, 21});
  f.Start();
  const std::string type_is = Bytes({kIac, kSb, kTerminalType, kTypeIs, 'x', 't', 'e', 'r', 'm', kIac, kSe});
  const Case cases[] = {
      {"answers to our own requests", Bytes({kIac, kDo, kBinary, kIac, kWill, kBinary}), ""},
      {"server echo", Bytes({kIac, kWill, kEcho}), Bytes({kIac, kDo, kEcho})},
      {"echo again: in effect", Bytes({kIac, kWill, kEcho}), ""},
      {"terminal type", Bytes({kIac, kDo, kTerminalType}), Bytes({kIac, kWill, kTerminalType})},
      {"terminal type asked", Bytes({kIac, kSb, kTerminalType, kTypeSend, kIac, kSe}), type_is},
      {"asked again: told again", Bytes({kIac, kSb, kTerminalType, kTypeSend, kIac, kSe}), type_is},
      {"window size: told at once", Bytes({kIac, kDo, kWindowSize}),
       Bytes({kIac, kWill, kWindowSize, kIac, kSb, kWindowSize, 0, 80, 0, 21, kIac, kSe})},
      {"window size again", Bytes({kIac, kDo, kWindowSize}), ""},
      {"status: refused", Bytes({kIac, kWill, 5}), Bytes({kIac, kDont, 5})},
      {"status again: refused once only", Bytes({kIac, kWill, 5, kIac, kWill, 5, kIac, kWill, 5}), ""},
      {"linemode: refused", Bytes({kIac, kDo, 34}), Bytes({kIac, kWont, 34})},
      {"linemode again", Bytes({kIac, kDo, 34}), ""},
      {"off already: not answered", Bytes({kIac, kWont, 5, kIac, kDont, 34}), ""},
      {"echo off", Bytes({kIac, kWont, kEcho}), Bytes({kIac, kDont, kEcho})},
      {"echo off again", Bytes({kIac, kWont, kEcho}), ""},
      {"refused our offer: fine", Bytes({kIac, kDont, kSuppressGoAhead}), ""},
      {"asked again later", Bytes({kIac, kDo, kSuppressGoAhead}), Bytes({kIac, kWill, kSuppressGoAhead})},
  };
  // The rows share one filter, so each starts from the state the rows before it left. Moving a row
  // can change what it should draw.
  for (const Case& c : cases) {
    std::string data, reply;
    Receive(f, c.in, data, reply);
    EXPECT_EQ(reply, c.reply) << c.what;
    EXPECT_EQ(data, "") << c.what;
  }
  EXPECT_TRUE(f.binary_in());
  EXPECT_TRUE(f.binary_out());
}

// A flood of requests for options in the state they are already in, or
// for options we refused, draws nothing at all.
TEST(TelnetFilter, AFloodOfRepeatedRequestsDrawsNoStreamOfAnswers) {
  TelnetFilter f;
  std::string data, reply;
  f.Start();
  Receive(f, Bytes({kIac, kDo, kBinary, kIac, kWill, kBinary}), data, reply);
  std::string flood;
  // Twelve bytes a round, 144,000 in all; just the first refusals of 5 and 39 may draw an answer,
  // six bytes together.
  for (int i = 0; i < 12000; ++i) {
    flood += Bytes({kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kWill, 5, kIac, kDo, 39});
  }
  reply.clear();
  Receive(f, flood, data, reply);
  EXPECT_EQ(reply, Bytes({kIac, kDont, 5, kIac, kWont, 39}));
  EXPECT_EQ(data, "");
}

// A subnegotiation whose end never comes swallows no more than its bound;
// the text after it shows.
TEST(TelnetFilter, ASubnegotiationWithoutItsEndIsBounded) {
  TelnetFilter f;
  std::string data, reply;
  // The option byte and kSubLimit - 1 fillers make exactly kSubLimit bytes, so the W of Welcome is
  // the first byte past the bound.
  std::string in = Bytes({kIac, kSb, 24});
  in += std::string(TelnetFilter::kSubLimit - 1, 'x');
  in += "Welcome";
  Receive(f, in, data, reply);
  EXPECT_EQ(data, "Welcome");
  EXPECT_EQ(reply, "");
  // IAC and any command but SE ends one too, and is that command.
  data.clear();
  Receive(f, Bytes({kIac, kSb, 24, 1, kIac, kWill, kEcho, 'a'}), data, reply);
  EXPECT_EQ(data, "a");
  EXPECT_EQ(reply, Bytes({kIac, kDo, kEcho}));
}

TEST(TelnetFilter, TheFirstBytesSayWhetherTheFarEndSpeaksTelnet) {
  struct Case {
    std::string first;
    TelnetGuess guess;
  };
  // IAC followed by WILL, WONT, DO or DONT reads as telnet. Nothing yet, or IAC alone, needs more
  // bytes before it can be told; the other openings count as raw.
  const Case cases[] = {
      {Bytes({kIac, kWill, kEcho}), TelnetGuess::kTelnet}, {Bytes({kIac, kDo, 24}), TelnetGuess::kTelnet},
      {Bytes({kIac, kWont, 1}), TelnetGuess::kTelnet},     {Bytes({kIac, kDont, 1}), TelnetGuess::kTelnet},
      {Bytes({kIac}), TelnetGuess::kUndecided},            {"", TelnetGuess::kUndecided},
      {"Welcome", TelnetGuess::kRaw},                      {Bytes({kIac, kIac, 'x'}), TelnetGuess::kRaw},
      {Bytes({kIac, kSb, 24}), TelnetGuess::kRaw},         {Bytes({0, kIac, kWill}), TelnetGuess::kRaw},
      {Bytes({kIac, 0x00}), TelnetGuess::kRaw},
  };
  for (const Case& c : cases) EXPECT_EQ(GuessTelnet(c.first), c.guess) << c.first.size();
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
  // Binary mode is agreed, so the CR among the values gets no NUL after it; with one the size
  // would be 258.
  EXPECT_EQ(wire.size(), 257u);  // 0xFF doubled
  EXPECT_EQ(wire.substr(255), Bytes({kIac, kIac}));
  // Split anywhere, the server's doubled 0xFF and commands come out as data.
  const std::string from_server = Bytes({'a', kIac, kIac, 'b', kIac, 241, 'c', kIac, kSb, 24, 1, kIac, kSe, 'd'});
  // Splits at 0 and at the full length leave one piece empty. A split just after an IAC shows that
  // a half-read command is kept from one call to the next.
  for (std::size_t split = 0; split <= from_server.size(); ++split) {
    TelnetFilter g;
    std::string d, r;
    Receive(g, from_server.substr(0, split), d, r);
    Receive(g, from_server.substr(split), d, r);
    EXPECT_EQ(d, Bytes({'a', 0xFF, 'b', 'c', 'd'})) << split;
  }
}

TEST(TelnetFilter, WithoutBinaryCarriageReturnGetsNul) {
  TelnetFilter f;
  std::string wire;
  const uint8_t cr[] = {'\r', 'x'};
  f.Send(cr, 2, wire);
  EXPECT_EQ(wire, Bytes({'\r', 0, 'x'}));
  std::string data, reply;
  // The NUL after a CR is dropped and the LF is kept, so four bytes come out as three.
  Receive(f, Bytes({'\r', 0, '\r', '\n'}), data, reply);
  EXPECT_EQ(data, "\r\r\n");
}

}  // namespace
}  // namespace talvern::platform
