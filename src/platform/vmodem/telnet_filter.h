#pragma once
// A telnet client between the virtual modem and a telnet server: it asks for
// binary mode both ways and suppress-go-ahead, lets the server echo, tells
// the terminal type and the window size when asked, refuses every other
// option, and escapes 0xFF, so the data path stays 8-bit clean for file
// transfers. Each option's state on each side follows RFC 1143, so a request
// is answered only when it changes that state, and a refusal goes out once:
// requests repeated in a flood (or a loop with a careless server) draw no
// stream of answers. A subnegotiation is taken up to kSubLimit bytes; one
// whose end never comes stops there and what follows is data again. Pure
// byte-in, byte-out.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvern::platform {

namespace telnet {
inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kEcho = 1;
inline constexpr uint8_t kSuppressGoAhead = 3;
inline constexpr uint8_t kTerminalType = 24;
inline constexpr uint8_t kWindowSize = 31;
// Terminal-type subnegotiation: the server's SEND, our IS.
inline constexpr uint8_t kTypeIs = 0;
inline constexpr uint8_t kTypeSend = 1;
}  // namespace telnet

// A telnet server opens with negotiation: IAC and a verb as its first bytes.
enum class TelnetGuess : uint8_t { kUndecided, kTelnet, kRaw };
// What the first bytes received on a connection say (`first` holds at least
// one byte); kUndecided while they are only an IAC.
TelnetGuess GuessTelnet(std::string_view first);

// What we tell the server about the terminal.
struct TelnetTerminal {
  std::string type = "ansi";
  uint16_t columns = 80;
  uint16_t rows = 21;
};

class TelnetFilter {
 public:
  static constexpr std::size_t kSubLimit = 256;

  explicit TelnetFilter(TelnetTerminal terminal = {}) : terminal_(std::move(terminal)) {}

  // Our opening requests, sent when the connection is made.
  std::string Start();
  // Bytes from the server: data for the computer goes to `data`, our
  // answers to negotiation to `reply`.
  void Receive(const uint8_t* in, std::size_t n, std::string& data, std::string& reply);
  // Bytes from the computer, escaped for the server, appended to `out`.
  void Send(const uint8_t* in, std::size_t n, std::string& out) const;

  bool binary_out() const { return us_[telnet::kBinary] == Q::kYes; }
  bool binary_in() const { return him_[telnet::kBinary] == Q::kYes; }
  bool echo() const { return him_[telnet::kEcho] == Q::kYes; }

 private:
  // RFC 1143's states of one side of one option.
  enum class Q : uint8_t { kNo, kYes, kWantNo, kWantYes };
  enum class State : uint8_t { kData, kIac, kOption, kSub, kSubIac, kCr };

  void Negotiate(uint8_t verb, uint8_t option, std::string& reply);
  // Our side (DO and DONT from the server) and the server's (WILL, WONT).
  void Request(Q& side, bool& refused, bool agree, bool enable, uint8_t yes_verb, uint8_t no_verb,
               uint8_t option, std::string& reply);
  void Enabled(uint8_t option, std::string& reply);
  void EndSubnegotiation(std::string& reply);
  void SendWindowSize(std::string& reply) const;
  static bool WeWill(uint8_t option);
  static bool WeLetHim(uint8_t option);

  TelnetTerminal terminal_;
  State state_ = State::kData;
  uint8_t verb_ = 0;
  std::array<Q, 256> us_{};
  std::array<Q, 256> him_{};
  // A refusal already sent, for requests the server repeats.
  std::array<bool, 256> us_refused_{};
  std::array<bool, 256> him_refused_{};
  std::string sub_;
};

}  // namespace talvern::platform
