/*
 * Speaks the client's side of telnet on plain byte strings. Receive runs a state machine one byte
 * at a time and keeps its state between calls, so a command may be split over several reads.
 * Option verbs go through Negotiate to Request, which steps the state of one side of one option
 * and writes an answer where one is due; subnegotiations are gathered in sub_ and handled by
 * EndSubnegotiation. Send escapes the other direction. The binary state that negotiation reaches
 * decides how both directions treat CR.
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

// A byte of a subnegotiation's body: 0xFF is doubled there too.
void SubByte(std::string& out, uint8_t c) {
  // A lone 0xFF inside the body would read as the start of IAC SE and cut it short.
  out.push_back(static_cast<char>(c));
  if (c == kIac) out.push_back(static_cast<char>(kIac));
}

}  // namespace

// FF FD means telnet, FF alone is undecided, and FF followed by anything outside 251 to 254 is
// raw.
TelnetGuess GuessTelnet(std::string_view first) {
  if (first.empty()) return TelnetGuess::kUndecided;
  if (static_cast<uint8_t>(first[0]) != kIac) return TelnetGuess::kRaw;
  if (first.size() < 2) return TelnetGuess::kUndecided;
  const auto verb = static_cast<uint8_t>(first[1]);
  return verb >= kWill && verb <= kDont ? TelnetGuess::kTelnet : TelnetGuess::kRaw;
}

bool TelnetFilter::WeWill(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kTerminalType || option == kWindowSize;
}

bool TelnetFilter::WeLetHim(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kEcho;
}

// Yields four commands of three bytes each. Marking both sides kWantYes makes Request take the
// server's replies as answers, which draw no further reply.
std::string TelnetFilter::Start() {
  std::string out;
  for (uint8_t option : {kBinary, kSuppressGoAhead}) {
    Command(out, kWill, option);
    us_[option] = Q::kWantYes;
    Command(out, kDo, option);
    him_[option] = Q::kWantYes;
  }
  return out;
}

// Steps one side of one option. `enable` is what the server asked or announced, `agree` whether we
// accept the option, and the two verbs are our possible answers. For example DO 24 on a side at
// kNo answers WILL 24 and moves to kYes; a second DO 24 then finds it on and is not answered.
void TelnetFilter::Request(Q& side, bool& refused, bool agree, bool enable, uint8_t yes_verb, uint8_t no_verb,
                           uint8_t option, std::string& reply) {
  switch (side) {
    case Q::kNo:
      if (!enable) break;  // already off: not answered
      if (agree) {
        side = Q::kYes;
        Command(reply, yes_verb, option);
        // Comes after the agreeing verb, so the server reads WILL before the window size that
        // depends on it.
        Enabled(option, reply);
      } else if (!refused) {
        // Remembered for the life of the filter, so a second request for the same option gets no
        // second refusal.
        refused = true;
        Command(reply, no_verb, option);
      }
      break;
    case Q::kYes:
      if (enable) break;  // already on: not answered
      side = Q::kNo;
      Command(reply, no_verb, option);
      break;
    case Q::kWantNo:
      side = Q::kNo;  // the answer to ours (or a server that got it wrong)
      break;
    case Q::kWantYes:
      side = enable ? Q::kYes : Q::kNo;  // the answer to our request
      if (enable) Enabled(option, reply);
      break;
  }
}

void TelnetFilter::Negotiate(uint8_t verb, uint8_t option, std::string& reply) {
  switch (verb) {
    case kDo:
    case kDont:
      Request(us_[option], us_refused_[option], WeWill(option), verb == kDo, kWill, kWont, option, reply);
      break;
    case kWill:
    case kWont:
      Request(him_[option], him_refused_[option], WeLetHim(option), verb == kWill, kDo, kDont, option, reply);
      break;
  }
}

// Our side of `option` has just come on.
void TelnetFilter::Enabled(uint8_t option, std::string& reply) {
  // Request calls this for either side of an option, so the check on us_ keeps the server's side
  // from triggering a report.
  if (option == kWindowSize && us_[kWindowSize] == Q::kYes) SendWindowSize(reply);
}

void TelnetFilter::SendWindowSize(std::string& reply) const {
  reply.push_back(static_cast<char>(kIac));
  reply.push_back(static_cast<char>(kSb));
  reply.push_back(static_cast<char>(kWindowSize));
  // Each value goes out high byte first: 80 by 21 becomes 0 80 0 21. A width of 255 becomes 0 255
  // 255, because SubByte doubles the last byte.
  for (uint16_t value : {terminal_.columns, terminal_.rows}) {
    SubByte(reply, static_cast<uint8_t>(value >> 8));
    SubByte(reply, static_cast<uint8_t>(value));
  }
  reply.push_back(static_cast<char>(kIac));
  reply.push_back(static_cast<char>(kSe));
}

void TelnetFilter::EndSubnegotiation(std::string& reply) {
  const bool type_asked = sub_.size() >= 2 && static_cast<uint8_t>(sub_[0]) == kTerminalType &&
                          static_cast<uint8_t>(sub_[1]) == kTypeSend;
  if (type_asked && us_[kTerminalType] == Q::kYes) {
    reply.push_back(static_cast<char>(kIac));
    reply.push_back(static_cast<char>(kSb));
    reply.push_back(static_cast<char>(kTerminalType));
    reply.push_back(static_cast<char>(kTypeIs));
    for (char c : terminal_.type) SubByte(reply, static_cast<uint8_t>(c));
    reply.push_back(static_cast<char>(kIac));
    reply.push_back(static_cast<char>(kSe));
  }
  sub_.clear();
}

void TelnetFilter::Receive(const uint8_t* in, std::size_t n, std::string& data, std::string& reply) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    switch (state_) {
      case State::kCr:
        // Leaves the state first, so a byte other than NUL is treated as ordinary input: CR LF
        // delivers both bytes and CR IAC starts a command.
        state_ = State::kData;
        // Outside binary mode CR NUL stands for a bare CR.
        if (c == 0) break;
        [[fallthrough]];
      case State::kData:
        if (c == kIac) {
          state_ = State::kIac;
        } else {
          data.push_back(static_cast<char>(c));
          // The CR has already been delivered, so the computer need not wait for the next byte;
          // the state just remembers to swallow a NUL.
          if (c == '\r' && !binary_in()) state_ = State::kCr;
        }
        break;
      case State::kIac:
        if (c == kIac) {
          data.push_back(static_cast<char>(kIac));
          state_ = State::kData;
        } else if (c >= kWill) {
          // Here `c` lies between 251 and 254, since 255 was taken above.
          verb_ = c;
          state_ = State::kOption;
        } else if (c == kSb) {
          sub_.clear();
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
        if (c == kIac) {
          state_ = State::kSubIac;
        } else if (sub_.size() < kSubLimit) {
          sub_.push_back(static_cast<char>(c));
        } else {
          // Its end never came: what follows is text again.
          sub_.clear();
          state_ = State::kData;
          data.push_back(static_cast<char>(c));
        }
        break;
      case State::kSubIac:
        if (c == kIac) {
          if (sub_.size() < kSubLimit) sub_.push_back(static_cast<char>(kIac));
          state_ = State::kSub;
        } else {
          EndSubnegotiation(reply);
          state_ = State::kData;
          // Anything but SE ends it too, and is the command it names.
          if (c != kSe) {
            state_ = State::kIac;
            // Steps back so that the loop reads this byte again as a command. It cannot be 0xFF,
            // so the kIac state makes progress with it.
            --i;
          }
        }
        break;
    }
  }
}

// Outside binary mode 41 0D FF goes out as 41 0D 00 FF FF; in binary mode the 00 is left out, but
// 0xFF is still doubled.
void TelnetFilter::Send(const uint8_t* in, std::size_t n, std::string& out) const {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = in[i];
    out.push_back(static_cast<char>(c));
    if (c == kIac) {
      out.push_back(static_cast<char>(kIac));
    } else if (c == '\r' && !binary_out()) {
      out.push_back('\0');
    }
  }
}

}  // namespace talvern::platform
