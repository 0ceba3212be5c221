/*
 * Builds the status line's text from a StatusLineState alone, touching neither port nor screen;
 * DrawStatusLine fills the state and writes the result. The options come last in both forms, so
 * the cut to 80 columns drops them first.
 */
#include "app/status_line.h"

namespace talvern {

// The value indexes the letters: 0 gives N, 2 gives E, and 5 or more gives a question mark.
char ParityLetter(uint8_t parity) {
  constexpr std::string_view kLetters = "NOEMS";
  return parity < kLetters.size() ? kLetters[parity] : '?';
}

namespace {

void AppendOptions(const StatusLineState& s, std::string& text) {
  if (s.ansi) {
    text += "  ";
    text += s.emulation;
    text += " is ON";
  }
  if (s.capture) text += "  CAPTURE is ON";
  if (s.capture_failed) text += "  CAPTURE FAILED";
}

}  // namespace

std::string StatusLineText(const StatusLineState& s) {
  // "On " keeps its trailing blank: the columns after it stay put.
  auto state = [](bool on) { return on ? "On " : "Off"; };
  std::string text(s.port_name);
  if (!s.ended.empty()) {
    text += " closed: ";
    text += s.ended;
    AppendOptions(s, text);
    text.resize(kStatusLineWidth, ' ');
    return text;
  }
  text += s.gone ? " is GONE at " : " opened at ";
  text += std::to_string(s.baud);
  text += ' ';
  text += ParityLetter(s.parity);
  text += ' ';
  text += std::to_string(s.data_bits);
  text += ' ';
  text += std::to_string(s.stop_bits);
  text += " DTR is ";
  text += state(s.dtr);
  text += " RTS is ";
  text += state(s.rts);
  AppendOptions(s, text);
  text.resize(kStatusLineWidth, ' ');
  return text;
}

}  // namespace talvern
