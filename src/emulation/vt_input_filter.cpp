#include "emulation/vt_input_filter.h"

#include <algorithm>
#include <cstring>

namespace talvern {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kBel = 0x07;

bool IsFinal(uint8_t b) { return b >= 0x40 && b <= 0x7E; }

}  // namespace

// An ESC goes out only with the byte that ends its sequence, so libvterm is
// never left inside a sequence the filter took out.
void VtInputFilter::Filter(const uint8_t* data, size_t length, std::string& out) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    switch (state_) {
      case State::Ground: {
        if (b == kEsc) {
          state_ = State::Escape;
          break;
        }
        // Text up to the next ESC goes out as it is; only its last
        // character can be the one a REP repeats.
        const auto* esc = static_cast<const uint8_t*>(std::memchr(data + i, kEsc, length - i));
        const size_t end = esc != nullptr ? static_cast<size_t>(esc - data) : length;
        out.append(reinterpret_cast<const char*>(data + i), end - i);
        constexpr size_t kLongestCharacter = 4;
        size_t from = i;
        if (end - i > 2 * kLongestCharacter) {
          from = end - 2 * kLongestCharacter;
          partial_left_ = 0;
        }
        for (size_t k = from; k < end; ++k) TrackGlyph(data[k]);
        i = end - 1;
        break;
      }
      case State::Escape:
        // The filter writes each sequence out in one plain form, so that
        // libvterm reads it as the filter did.
        if (b >= 0x7F) break;  // passed over inside a sequence
        if (b == '[') {
          // Held until its final byte says whether it is a REP.
          csi_ = "\x1b[";
          csi_too_long_ = false;
          csi_separators_ = 0;
          state_ = State::Csi;
        } else if (b == kEsc) {
          escape_.clear();  // the first ESC is nothing: the second starts afresh
        } else if (b == kCan || b == kSub) {
          out.push_back(static_cast<char>(b));
          state_ = State::Ground;
        } else if (b < 0x20) {
          out.push_back(static_cast<char>(b));  // carried out; the escape stays open
        } else if (b < 0x30) {
          if (escape_.size() < kMaxIntermediates) escape_.push_back(static_cast<char>(b));
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          out.push_back(static_cast<char>(kEsc));
          out.push_back(static_cast<char>(b));
          state_ = State::String;
        } else {
          out.push_back(static_cast<char>(kEsc));
          out += escape_;
          out.push_back(static_cast<char>(b));
          state_ = State::Ground;
        }
        if (state_ != State::Escape) escape_.clear();
        break;
      case State::Csi:
        if (b == kCan || b == kSub) {
          csi_.clear();
          state_ = State::Ground;
          out.push_back(static_cast<char>(b));
        } else if (b == kEsc) {
          csi_.clear();  // an interrupted sequence is nobody's
          state_ = State::Escape;
        } else if (IsFinal(b)) {
          state_ = State::Ground;
          EndCsi(b, out);
        } else if (b < 0x20) {
          out.push_back(static_cast<char>(b));  // a control inside is carried out at once
        } else if (b >= 0x7F) {
          // Passed over.
        } else {
          // Parameters and intermediates are taken as a run; once the
          // sequence is too long it stays so, so what is kept is the run's
          // start.
          size_t end = i + 1;
          while (end < length && data[end] >= 0x20 && data[end] < 0x40) ++end;
          size_t kept = i;
          for (size_t k = i; k < end; ++k) {
            if (data[k] == ';' || data[k] == ':') ++csi_separators_;
            if (kept == k && csi_.size() + (kept - i) < kMaxCsi && csi_separators_ < kMaxCsiParameters) ++kept;
          }
          csi_.append(reinterpret_cast<const char*>(data + i), kept - i);
          if (kept < end) csi_too_long_ = true;
          i = end - 1;
        }
        break;
      case State::String:
        if (b == kEsc) {
          state_ = State::StringEscape;
          break;
        }
        out.push_back(static_cast<char>(b));
        if (b == kBel || b == kCan || b == kSub) state_ = State::Ground;
        break;
      case State::StringEscape:
        // ESC \ ends the string; ESC with anything else starts a sequence.
        if (b == '\\') {
          out += "\x1b\\";
          state_ = State::Ground;
        } else {
          // libvterm ends the string there too; it is told so plainly.
          out += "\x1b\\";
          state_ = State::Escape;
          --i;  // taken again as the byte after an ESC
        }
        break;
    }
  }
}

void VtInputFilter::EndCsi(uint8_t final, std::string& out) {
  if (csi_too_long_) {
    csi_.clear();
    return;
  }
  if (final != 'b') {
    out += csi_;
    out.push_back(static_cast<char>(final));
    csi_.clear();
    return;
  }
  // Only a plain ESC [ n b repeats; the others have no meaning here and are
  // dropped like it, so libvterm never sees a REP.
  const std::string params = csi_.substr(2);
  csi_.clear();
  if (params.find_first_not_of("0123456789;:") != std::string::npos || glyph_.empty()) return;
  int count = 0;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    count = std::min(count * 10 + (c - '0'), kMaxRepeat);
  }
  count = std::clamp(count, 1, kMaxRepeat);
  for (int n = 0; n < count; ++n) out += glyph_;
}

void VtInputFilter::TrackGlyph(uint8_t byte) {
  if (partial_left_ > 0 && (byte & 0xC0) == 0x80) {
    partial_[partial_length_++] = static_cast<char>(byte);
    if (--partial_left_ == 0) glyph_.assign(partial_, partial_length_);
    return;
  }
  partial_left_ = 0;
  if (byte >= 0x20 && byte < 0x7F) {
    glyph_.assign(1, static_cast<char>(byte));
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    partial_[0] = static_cast<char>(byte);
    partial_length_ = 1;
    partial_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
  }
}

}  // namespace talvern
