/*
 * Separates telnet commands from data in both directions. Start sends the opening requests and
 * records them; Receive runs each server byte through a state machine, passing data on and handing
 * option requests to Negotiate, whose answers the caller must send back. The agreed binary options
 * then decide how Receive and Send treat a carriage return. The state outlives a call, so a
 * command split between two reads is still recognised.
 */
#include "platform/vmodem/telnet_filter.h"

namespace talvern::platform {

using namespace telnet;

namespace {
void Command(std::string& out, uint8_t verb, uint8_t option) {
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(verb));
  out.push_back(static_cast<char>(option));
}
}  // namespace

bool TelnetFilter::WeWant(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

bool TelnetFilter::WeLetHim(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kEcho;
}

std::string TelnetFilter::Start() {
  std::string out;
  for (uint8_t option : {kBinary, kSuppressGoAhead}) {
    Command(out, kWill, option);
    // Marks the request as pending, so that the server's DO is taken as the answer: Negotiate
    // turns the option on and sends nothing. An unrequested DO for the same option would get a
    // WILL.
    us_asked_[option] = true;
    Command(out, kDo, option);
    him_asked_[option] = true;
  }
  return out;
}

void TelnetFilter::Negotiate(uint8_t verb, uint8_t option, std::string& reply) {
  switch (verb) {
    case kDo:
      // A repeated request for an option already on gets no answer, which prevents endless
      // exchanges.
      if (us_[option]) break;
      if (WeWant(option)) {
        us_[option] = true;
        if (!us_asked_[option]) Command(reply, kWill, option);
      } else {
        Command(reply, kWont, option);
      }
      us_asked_[option] = false;
      break;
    case kDont:
      if (us_[option] || us_asked_[option]) {
        // Only an option that was on is confirmed as off; a DONT that merely refuses our offer
        // needs no reply.
        if (us_[option]) Command(reply, kWont, option);
        us_[option] = false;
      }
      us_asked_[option] = false;
      break;
    case kWill:
      if (him_[option]) break;
      if (WeLetHim(option)) {
        him_[option] = true;
        if (!him_asked_[option]) Command(reply, kDo, option);
      } else {
        Command(reply, kDont, option);
      }
      him_asked_[option] = false;
      break;
    case kWont:
      if (him_[option]) Command(reply, kDont, option);
      him_[option] = false;
      him_asked_[option] = false;
      break;
  }
}

void TelnetFilter::Receive(const uint8_t* in, std::size_t n, std::string& data, std::string& reply) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    switch (state_) {
      case State::kCr:
        state_ = State::kData;
        // Outside binary mode CR NUL stands for a bare CR.
        if (c == 0) break;
        // Any other byte after the CR is ordinary input and may itself be kIac.
        [[fallthrough]];
      case State::kData:
        if (c == kIac) {
          state_ = State::kIac;
        } else {
          data.push_back(static_cast<char>(c));
          if (c == '\r' && !binary_in()) state_ = State::kCr;
        }
        break;
      case State::kIac:
        if (c == kIac) {
          data.push_back(static_cast<char>(kIac));
          state_ = State::kData;
        } else if (c >= kWill) {
          verb_ = c;
          state_ = State::kOption;
        } else if (c == kSb) {
          state_ = State::kSub;
        } else {
          state_ = State::kData;  // NOP, GA, AYT and the rest carry no data
        }
        break;
      case State::kOption:
        Negotiate(verb_, c, reply);
        state_ = State::kData;
        break;
      case State::kSub:
        // The contents of a subnegotiation are discarded.
        if (c == kIac) state_ = State::kSubIac;
        break;
      case State::kSubIac:
        // Only IAC SE ends it; a doubled 0xFF inside returns to skipping.
        state_ = c == kSe ? State::kData : State::kSub;
        break;
    }
  }
}

void TelnetFilter::Send(const uint8_t* in, std::size_t n, std::string& out) const {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    out.push_back(static_cast<char>(c));
    // 0xFF is doubled in binary mode too. Outside it, CR LF goes out as CR NUL LF.
    if (c == kIac) {
      out.push_back(static_cast<char>(kIac));
    } else if (c == '\r' && !binary_out()) {
      out.push_back('\0');
    }
  }
}

}  // namespace talvern::platform
