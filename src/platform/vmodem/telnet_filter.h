#pragma once
// A minimal telnet client between the virtual modem and a telnet server:
// it asks for binary mode both ways and suppress-go-ahead, lets the server
// echo, refuses every other option, and escapes 0xFF, so the data path stays
// 8-bit clean for file transfers. Pure byte-in, byte-out.
#include <array>
#include <cstdint>
#include <string>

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
}  // namespace telnet

class TelnetFilter {
 public:
  // Our opening offers, sent when the connection is made.
  std::string Start();
  // Bytes from the server: data for the computer goes to `data`, our
  // answers to negotiation to `reply`.
  void Receive(const uint8_t* in, std::size_t n, std::string& data, std::string& reply);
  // Bytes from the computer, escaped for the server, appended to `out`.
  void Send(const uint8_t* in, std::size_t n, std::string& out) const;

  bool binary_out() const { return us_[telnet::kBinary]; }
  bool binary_in() const { return him_[telnet::kBinary]; }

 private:
  enum class State : uint8_t { kData, kIac, kOption, kSub, kSubIac, kCr };
  void Negotiate(uint8_t verb, uint8_t option, std::string& reply);
  static bool WeWant(uint8_t option);
  static bool WeLetHim(uint8_t option);

  State state_ = State::kData;
  uint8_t verb_ = 0;
  // Options in effect on our side (WILL) and the server's (DO), and the
  // requests we have sent and not seen answered, so no answer loops.
  std::array<bool, 256> us_{};
  std::array<bool, 256> him_{};
  std::array<bool, 256> us_asked_{};
  std::array<bool, 256> him_asked_{};
};

}  // namespace talvern::platform
