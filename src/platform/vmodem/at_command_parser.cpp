/*
 * Turns the bytes a computer sends into modem commands and turns results back into bytes.
 * AtLineReader::Feed gathers one line until it reports it complete; its body then goes to
 * ExecuteAtCommand, which walks the text once, changes the caller's ModemSettings in place and
 * returns what is left for the caller to do, such as dialling or hanging up. FormatResult and
 * FormatInfo word the answer. The settings are shared by all these steps: S3 and S5 steer the line
 * reader, and S3, S4, Q, V and X shape the replies, so a command can alter how its own result
 * looks.
 */
#include "platform/vmodem/at_command_parser.h"

#include <cstdio>

namespace talvern::platform {
namespace {

constexpr std::string_view kIdentity = "TALVERN virtual modem 1.0";

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal number at `at` (0 when there are no digits). False when
// it exceeds `max`.
bool ReadNumber(std::string_view body, std::size_t& at, unsigned max, unsigned& value) {
  value = 0;
  while (at < body.size() && IsDigit(body[at])) {
    value = value * 10 + static_cast<unsigned>(body[at] - '0');
    // Checking after each digit keeps `value` at or below `max` before the next multiplication, so
    // a long run of digits cannot overflow. With max 3, "12" reads 1, then 12, and fails with `at`
    // still on the 2.
    if (value > max) return false;
    ++at;
  }
  return true;
}

// A dial string: blanks around it go; a leading T or P is the dialling
// method, except that a lower-case one followed by a letter begins the host
// name itself ("ATDtest.example.org").
std::string DialNumber(std::string_view rest, ModemSettings& settings) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == ';')) s.remove_suffix(1);
    return s;
  };
  auto starts_with_telnet = [](std::string_view s) {
    constexpr std::string_view kTelnet = "TELNET:";
    if (s.size() < kTelnet.size()) return false;
    for (std::size_t i = 0; i < kTelnet.size(); ++i) {
      if (Upper(s[i]) != kTelnet[i]) return false;
    }
    return true;
  };
  rest = trim(rest);
  // The telnet prefix is tested first because it starts with a T itself; without that,
  // "TELNET:host" would lose its first letter.
  if (!rest.empty() && !starts_with_telnet(rest) && (Upper(rest[0]) == 'T' || Upper(rest[0]) == 'P')) {
    const char method = rest[0];
    const std::string_view after = rest.substr(1);
    const bool modifier = after.empty() || after[0] == ' ' || IsDigit(after[0]) || starts_with_telnet(after) ||
                          method == 'T' || method == 'P';
    // "T host" and "t5551" drop the letter, giving "host" and "5551"; "test.example.org" has a
    // lower-case t followed by a letter and stays whole. An upper-case T or P is dropped whatever
    // follows.
    if (modifier) {
      // The method stays in the settings after this call, just as a separate T or P command would
      // leave it.
      settings.pulse = Upper(method) == 'P';
      rest = trim(after);
    }
  }
  return std::string(rest);
}

}  // namespace

ModemSettings ModemSettings::Defaults() {
  // Registers not set below stay 0, which for S0 means no automatic answer.
  ModemSettings m;
  m.s[sreg::kEscapeChar] = '+';
  m.s[sreg::kCarriageReturn] = 13;
  m.s[sreg::kLineFeed] = 10;
  m.s[sreg::kBackspace] = 8;
  m.s[6] = 2;   // dial-tone wait
  m.s[sreg::kCarrierWait] = 30;
  m.s[8] = 2;   // comma pause
  m.s[9] = 6;   // carrier detect time
  m.s[10] = 14; // carrier loss time
  m.s[11] = 95; // tone duration
  m.s[sreg::kGuardTime] = 50;
  return m;
}

AtOutcome ExecuteAtCommand(std::string_view body, ModemSettings& settings) {
  AtOutcome out;
  std::size_t at = 0;
  // Returns the outcome as built so far, so a hang-up or information lines from earlier commands
  // are still reported next to the error.
  auto fail = [&out]() {
    out.error = true;
    return out;
  };
  // A one-digit argument from 0 to `max` (absent reads as 0).
  auto flag_arg = [&](unsigned max, unsigned& value) { return ReadNumber(body, at, max, value); };

  while (at < body.size()) {
    const char c = Upper(body[at++]);
    unsigned v = 0;
    switch (c) {
      case ' ':
        break;
      case 'D':
        out.action = AtAction::kDial;
        // D takes the whole remainder of the line as its number, so no command can follow it. An
        // empty number, as in "ATDT", is an error.
        out.dial_number = DialNumber(body.substr(at), settings);
        if (out.dial_number.empty()) return fail();
        return out;
      case 'A':
        out.action = AtAction::kAnswer;
        return out;
      case 'O':
        if (!flag_arg(1, v)) return fail();
        out.action = AtAction::kOnline;
        return out;
      case 'Z':
        if (!flag_arg(1, v)) return fail();
        // Replaces everything, including changes made earlier on the same line and the selected
        // register. Z ends the line, so the text after it is ignored, whereas &F below carries on:
        // "&FE0" restores the defaults and then turns echo off.
        settings = ModemSettings::Defaults();
        out.action = AtAction::kReset;
        return out;
      case 'E':
        if (!flag_arg(1, v)) return fail();
        settings.echo = v == 1;
        break;
      case 'V':
        if (!flag_arg(1, v)) return fail();
        settings.verbal = v == 1;
        break;
      case 'Q':
        if (!flag_arg(1, v)) return fail();
        settings.quiet = v == 1;
        break;
      case 'X':
        if (!flag_arg(4, v)) return fail();
        settings.result_level = static_cast<uint8_t>(v);
        break;
      case 'H':
        if (!flag_arg(1, v)) return fail();
        // H1 is accepted but changes nothing.
        if (v == 0) out.hang_up = true;
        break;
      case 'I':
        if (!flag_arg(9, v)) return fail();
        out.info.emplace_back(kIdentity);
        break;
      case 'T':
        settings.pulse = false;
        break;
      case 'P':
        settings.pulse = true;
        break;
      case 'L':  // speaker volume
      case 'M':  // speaker mode
        if (!flag_arg(3, v)) return fail();
        break;
      case 'B':
      case 'C':
      case 'F':
        if (!flag_arg(1, v)) return fail();
        break;
      case 'S': {
        // Without a number, S works on the register chosen last: "S7" followed by "S=60" stores 60
        // in S7, and "S?" then reads it back as "060". The limit of kModemRegisterCount - 1 keeps
        // the index inside the array.
        unsigned reg = settings.selected_register;
        if (at < body.size() && IsDigit(body[at]) && !ReadNumber(body, at, kModemRegisterCount - 1, reg)) {
          return fail();
        }
        settings.selected_register = static_cast<uint8_t>(reg);
        if (at < body.size() && body[at] == '=') {
          ++at;
          // No digits after the equals sign stores 0; a value above 255 fails and leaves the
          // register as it was, though it is already selected.
          if (!ReadNumber(body, at, 255, v)) return fail();
          settings.s[reg] = static_cast<uint8_t>(v);
        } else if (at < body.size() && body[at] == '?') {
          ++at;
          // Room for three digits and the terminator, enough because a register holds at most 255.
          char text[4];
          std::snprintf(text, sizeof text, "%03u", settings.s[reg]);
          out.info.emplace_back(text);
        }
        break;
      }
      case '&': {
        if (at >= body.size()) return fail();
        const char sub = Upper(body[at++]);
        if (sub == 'C') {
          if (!flag_arg(1, v)) return fail();
          settings.dcd_mode = static_cast<uint8_t>(v);
        } else if (sub == 'D') {
          if (!flag_arg(3, v)) return fail();
          settings.dtr_mode = static_cast<uint8_t>(v);
        } else if (sub == 'F') {
          if (!flag_arg(0, v)) return fail();
          settings = ModemSettings::Defaults();
        } else if (sub == 'K' || sub == 'W' || sub == 'Y') {
          if (!flag_arg(9, v)) return fail();  // flow control, profiles: nothing to keep
        } else {
          return fail();
        }
        break;
      }
      default:
        return fail();
    }
  }
  return out;
}

void AtLineReader::Reset() {
  // The last completed line is kept, so "A/" still works after a reset.
  state_ = State::kIdle;
  line_.clear();
  line_overflowed_ = false;
}

bool AtLineReader::Feed(uint8_t c, const ModemSettings& settings) {
  // Both letters of the prefix match in either case, but the line itself is stored as typed, which
  // keeps the case of a host name.
  const char u = Upper(static_cast<char>(c));
  switch (state_) {
    case State::kIdle:
      if (u == 'A') state_ = State::kGotA;
      return false;
    case State::kGotA:
      if (u == 'T') {
        state_ = State::kInLine;
        line_.clear();
        line_overflowed_ = false;
      } else if (c == '/') {
        state_ = State::kIdle;
        body_ = last_;
        overflowed_ = false;
        // The repeat is complete at the slash; no carriage return is awaited.
        return true;
      } else if (u != 'A') {
        state_ = State::kIdle;
      }
      return false;
    case State::kInLine:
      // S3 and S5 are read from the settings for each byte, so a changed register counts from the
      // next byte on. The line end is tested first and wins if both registers hold the same value.
      if (c == settings.s[sreg::kCarriageReturn]) {
        state_ = State::kIdle;
        body_ = line_;
        last_ = line_;
        overflowed_ = line_overflowed_;
        return true;
      }
      if (c == settings.s[sreg::kBackspace]) {
        if (!line_.empty()) line_.pop_back();
      } else if (c >= 32 && c < 127) {
        if (line_.size() < kLineLimit) {
          line_.push_back(static_cast<char>(c));
        } else {
          // The excess characters are dropped, but the flag stays set until the next line begins,
          // even if backspaces shorten the text again.
          line_overflowed_ = true;
        }
      }
      return false;
  }
  return false;
}

std::string FormatResult(ModemResult result, int32_t rate, const ModemSettings& settings) {
  if (settings.quiet) return {};
  // Lower X levels word failures they do not tell apart as NO CARRIER.
  const uint8_t x = settings.result_level;
  // This comes before the code is taken, so the numeric form changes too: BUSY under X2 gives NO
  // CARRIER, or 3 instead of 7. NO DIALTONE is told apart only at X2 and X4.
  if ((result == ModemResult::kBusy && x < 3) || (result == ModemResult::kNoDialtone && x != 2 && x < 4) ||
      (result == ModemResult::kNoAnswer && x < 1)) {
    result = ModemResult::kNoCarrier;
  }
  const char cr = static_cast<char>(settings.s[sreg::kCarriageReturn]);
  const char lf = static_cast<char>(settings.s[sreg::kLineFeed]);
  std::string text;
  int code = static_cast<int>(result);
  switch (result) {
    case ModemResult::kOk: text = "OK"; break;
    case ModemResult::kConnect:
      text = "CONNECT";
      if (x >= 1) {
        text += " " + std::to_string(rate);
        struct RateCode {
          int32_t rate;
          int code;
        };
        static constexpr RateCode kCodes[] = {{600, 9},    {1200, 5},   {2400, 10},  {4800, 11},
                                              {9600, 12},  {7200, 13},  {12000, 14}, {14400, 15},
                                              {19200, 16}, {38400, 17}, {57600, 18}, {115200, 19}};
        for (const RateCode& r : kCodes) {
          // A rate that is not in the table keeps the plain CONNECT code: 2400 gives 10, while 300
          // gives 1, although the worded form shows the number in both cases.
          if (r.rate == rate) code = r.code;
        }
      }
      break;
    case ModemResult::kRing: text = "RING"; break;
    case ModemResult::kNoCarrier: text = "NO CARRIER"; break;
    case ModemResult::kError: text = "ERROR"; break;
    case ModemResult::kNoDialtone: text = "NO DIALTONE"; break;
    case ModemResult::kBusy: text = "BUSY"; break;
    case ModemResult::kNoAnswer: text = "NO ANSWER"; break;
  }
  // The numeric form ends in the S3 character alone, with no line feed.
  if (!settings.verbal) return std::to_string(code) + cr;
  return std::string{cr, lf} + text + std::string{cr, lf};
}

std::string FormatInfo(std::string_view line, const ModemSettings& settings) {
  const char cr = static_cast<char>(settings.s[sreg::kCarriageReturn]);
  const char lf = static_cast<char>(settings.s[sreg::kLineFeed]);
  if (!settings.verbal) return std::string(line) + cr + lf;
  return std::string{cr, lf} + std::string(line) + std::string{cr, lf};
}

}  // namespace talvern::platform
