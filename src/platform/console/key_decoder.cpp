#include "platform/console/key_decoder.h"

#include "platform/console/cp437.h"
#include "platform/console/keyboard.h"

namespace talvern::platform {
namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kDel = 0x7F;
constexpr uint8_t kBackspace = 8;

// Modifier bits of xterm's "1 + bits" parameter.
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
constexpr int kMeta = 8;

// Scan codes of the navigation keys: plain (and shifted), with Ctrl, with Alt.
struct NavigationScans {
  uint8_t plain, ctrl, alt;
};

constexpr NavigationScans kNavigation[] = {
    {scan::Home, 0x77, 0x97}, {scan::Up, 0x8D, 0x98},    {scan::PgUp, 0x84, 0x99},
    {scan::Left, 0x73, 0x9B}, {scan::Right, 0x74, 0x9D}, {scan::End, 0x75, 0x9F},
    {scan::Down, 0x91, 0xA0}, {scan::PgDn, 0x76, 0xA1},  {scan::Ins, 0x92, 0xA2},
    {scan::Del, 0x93, 0xA3},
};

constexpr uint8_t kShiftTabScan = 0x0F;
constexpr uint8_t kAltBackspaceScan = 0x0E;
constexpr uint8_t kAltEnterScan = 0x1C;
constexpr uint8_t kAltTabScan = 0xA5;
constexpr uint8_t kAltMinusScan = 0x82;
constexpr uint8_t kAltEqualsScan = 0x83;
constexpr uint8_t kAltBracketScan = 0x1A;
constexpr uint8_t kAltOScan = 0x18;

bool IsFinal(uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// The PC's scan code of Alt with the key that sent `b` after an ESC; 0 when
// the PC has none.
uint8_t AltKeyScan(uint8_t b) {
  switch (b) {
    case '-': return kAltMinusScan;
    case '=': return kAltEqualsScan;
    case kDel:
    case kBackspace: return kAltBackspaceScan;
    case '\r': return kAltEnterScan;
    case '\t': return kAltTabScan;
    default: return AltScanCode(b);
  }
}

PcKey Char(uint8_t ch) { return {ch, 0}; }
PcKey Extended(uint8_t scan_code) { return {0, scan_code}; }

}  // namespace

uint8_t AltScanCode(uint8_t ch) {
  // Scan codes of the letter keys in keyboard order, A..Z.
  static constexpr uint8_t kLetters[26] = {
      0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
      0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  if (ch >= 'a' && ch <= 'z') return kLetters[ch - 'a'];
  if (ch >= 'A' && ch <= 'Z') return kLetters[ch - 'A'];
  if (ch >= '1' && ch <= '9') return static_cast<uint8_t>(scan::Alt1 + (ch - '1'));
  if (ch == '0') return scan::Alt0;
  return 0;
}

void KeyDecoder::Reset() {
  state_ = State::Ground;
  alt_ = false;
  private_ = false;
  param_count_ = 0;
  length_ = 0;
  for (int& p : params_) p = 0;
  utf8_left_ = 0;
}

void KeyDecoder::Restart(uint8_t b, uint64_t now_ms, DecodedKeys& out) {
  Reset();
  Ground(b, now_ms, out);
}

// A digit or ';' of a sequence's parameters; too many make it no key.
void KeyDecoder::AddParameterByte(uint8_t b) {
  if (param_count_ == 0) param_count_ = 1;
  if (b == ';') {
    if (++param_count_ > kMaxParams) private_ = true;
  } else if (param_count_ <= kMaxParams) {
    int& p = params_[param_count_ - 1];
    if (p < 10000) p = p * 10 + (b - '0');
  }
}

DecodedKeys KeyDecoder::Expire(uint64_t now_ms) {
  DecodedKeys out;
  if (state_ != State::Ground && state_ != State::Paste && now_ms >= deadline_) ResolveTimeout(out);
  return out;
}

// A paste has no time limit: its end marker ends it, however it is split.
void KeyDecoder::PasteByte(uint8_t b, DecodedKeys& out) {
  static constexpr char kEnd[] = "\x1b[201~";
  constexpr int kEndLength = sizeof kEnd - 1;
  if (b == static_cast<uint8_t>(kEnd[paste_end_matched_])) {
    if (++paste_end_matched_ < kEndLength) return;
    paste_end_matched_ = 0;
    state_ = State::Ground;
    out.Add(Extended(scan::PasteEnd));
    return;
  }
  for (int i = 0; i < paste_end_matched_; ++i) out.Add(Char(static_cast<uint8_t>(kEnd[i])));
  paste_end_matched_ = 0;
  if (b == kEsc) {
    paste_end_matched_ = 1;
  } else if (b != 0) {
    out.Add(Char(b));
  }
}

std::optional<uint64_t> KeyDecoder::Deadline() const {
  if (state_ == State::Ground || state_ == State::Paste) return std::nullopt;
  return deadline_;
}

// The pause says what the bytes so far were: ESC alone is the Esc key,
// ESC [ and ESC O alone are Alt keys, anything longer is a broken sequence.
void KeyDecoder::ResolveTimeout(DecodedKeys& out) {
  switch (state_) {
    case State::Escape:
      if (alt_) out.Add(Char(kEsc));
      out.Add(Char(kEsc));
      break;
    case State::CsiEntry:
      out.Add(Extended(kAltBracketScan));
      break;
    case State::Ss3:
      if (param_count_ == 0) out.Add(Extended(kAltOScan));
      break;
    default:
      break;
  }
  Reset();
}

DecodedKeys KeyDecoder::Feed(uint8_t b, uint64_t now_ms) {
  DecodedKeys out;
  if (state_ == State::Paste) {
    PasteByte(b, out);
    return out;
  }
  if (state_ != State::Ground && now_ms >= deadline_) ResolveTimeout(out);
  if (state_ != State::Ground && state_ != State::Utf8 && ++length_ > kMaxSequence) {
    state_ = State::CsiIgnore;
  }

  switch (state_) {
    case State::Ground:
      Ground(b, now_ms, out);
      break;

    case State::Escape:
      if (b == '[') {
        state_ = State::CsiEntry;
        deadline_ = now_ms + kEscTimeoutMs;
      } else if (b == 'O') {
        state_ = State::Ss3;
        deadline_ = now_ms + kEscTimeoutMs;
      } else if (b == kEsc) {
        // ESC ESC: Alt with a sequence (rxvt's Alt-arrows), or Esc twice.
        if (alt_) out.Add(Char(kEsc));
        alt_ = true;
        deadline_ = now_ms + kEscTimeoutMs;
      } else if (const uint8_t alt_scan = AltKeyScan(b)) {
        Emit(Extended(alt_scan), out);
        Reset();
      } else if (b < 0x20) {
        // Esc, then a control key typed quickly after it.
        if (alt_) out.Add(Char(kEsc));
        out.Add(Char(kEsc));
        Restart(b, now_ms, out);
      } else if (b >= 0x80) {
        Restart(b, now_ms, out);
      } else {
        Reset();  // Alt with a key the PC has no code for
      }
      break;

    case State::CsiEntry:
      if (b == '[') {
        state_ = State::LinuxFKey;
        deadline_ = now_ms + kSequenceTimeoutMs;
        break;
      }
      [[fallthrough]];
    case State::CsiParam:
      deadline_ = now_ms + kSequenceTimeoutMs;
      if ((b >= '0' && b <= '9') || b == ';') {
        AddParameterByte(b);
        state_ = State::CsiParam;
      } else if (b >= 0x3A && b <= 0x3F) {  // ':' sub-parameters, private markers
        private_ = true;
        state_ = State::CsiParam;
      } else if (b == '$' || IsFinal(b)) {  // rxvt ends shifted keys with '$'
        FinishCsi(b, out);
        const bool paste = state_ == State::Paste;
        Reset();
        if (paste) state_ = State::Paste;
      } else if (b >= 0x20 && b <= 0x2F) {
        private_ = true;
        state_ = State::CsiParam;
      } else {
        // A control or 8-bit byte breaks the sequence; it counts on its own.
        Restart(b, now_ms, out);
      }
      break;

    case State::CsiIgnore:
      if (IsFinal(b)) {
        Reset();
      } else if (b < 0x20 || b >= 0x80) {
        Restart(b, now_ms, out);
      }
      break;

    case State::Ss3:
      deadline_ = now_ms + kSequenceTimeoutMs;
      if ((b >= '0' && b <= '9') || b == ';') {
        // Old xterms put the modifier here: ESC O 2 P is Shift-F1.
        AddParameterByte(b);
      } else if (IsFinal(b)) {
        FinishSs3(b, out);
        Reset();
      } else if (b >= 0x20 && b < 0x40) {
        private_ = true;
      } else {
        Restart(b, now_ms, out);
      }
      break;

    case State::LinuxFKey:
      if (b >= 'A' && b <= 'E') EmitFunctionKey(b - 'A' + 1, alt_ ? kAlt : 0, out);
      if (b < 0x20 || b >= 0x80) {
        Restart(b, now_ms, out);
      } else {
        Reset();
      }
      break;

    case State::Utf8:
      if ((b & 0xC0) != 0x80) {
        Restart(b, now_ms, out);  // a broken character is dropped
        break;
      }
      utf8_code_ = (utf8_code_ << 6) | (b & 0x3F);
      if (--utf8_left_ == 0) {
        const uint32_t cp = utf8_code_;
        const bool valid = cp >= utf8_min_ && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        Reset();
        if (valid) {
          if (const auto byte = Cp437FromUnicode(cp)) out.Add(Char(*byte));
        }
      }
      break;

    case State::Paste:
      break;  // taken before the sequence rules
  }
  return out;
}

void KeyDecoder::Ground(uint8_t b, uint64_t now_ms, DecodedKeys& out) {
  if (b == 0) return;  // Ctrl-Space / Ctrl-@: nothing on the PC
  if (b == kEsc) {
    Reset();
    state_ = State::Escape;
    deadline_ = now_ms + kEscTimeoutMs;
    length_ = 1;
    return;
  }
  if (b == kDel) {
    out.Add(Char(kBackspace));
    return;
  }
  if (b < 0x80) {
    out.Add(Char(b));
    return;
  }
  // UTF-8 lead bytes; stray continuation and invalid bytes are dropped.
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_left_ = 1;
    utf8_code_ = b & 0x1F;
    utf8_min_ = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_left_ = 2;
    utf8_code_ = b & 0x0F;
    utf8_min_ = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_left_ = 3;
    utf8_code_ = b & 0x07;
    utf8_min_ = 0x10000;
  } else {
    return;
  }
  state_ = State::Utf8;
  deadline_ = now_ms + kSequenceTimeoutMs;
}

int KeyDecoder::Param(int index, int fallback) const {
  if (index >= param_count_ || index >= kMaxParams) return fallback;
  return params_[index] == 0 ? fallback : params_[index];
}

// xterm's modifier parameter (the second) as bits.
int KeyDecoder::Modifiers() const {
  const int m = Param(1, 1);
  return m > 1 && m <= 16 ? m - 1 : 0;
}

void KeyDecoder::Emit(PcKey key, DecodedKeys& out) const { out.Add(key); }

void KeyDecoder::EmitExtended(uint8_t plain_scan, int modifiers, DecodedKeys& out) {
  if (alt_) modifiers |= kAlt;
  for (const NavigationScans& nav : kNavigation) {
    if (nav.plain != plain_scan) continue;
    // The PC's keyboard gives Alt precedence over Ctrl, and Ctrl over Shift.
    if (modifiers & (kAlt | kMeta)) {
      out.Add(Extended(nav.alt));
    } else if (modifiers & kCtrl) {
      out.Add(Extended(nav.ctrl));
    } else {
      out.Add(Extended(nav.plain));
    }
    return;
  }
}

void KeyDecoder::EmitFunctionKey(int number, int modifiers, DecodedKeys& out) {
  if (alt_) modifiers |= kAlt;
  if (number < 1 || number > 12) return;
  int row = 0;  // plain, shift, ctrl, alt
  if (modifiers & (kAlt | kMeta)) {
    row = 3;
  } else if (modifiers & kCtrl) {
    row = 2;
  } else if (modifiers & kShift) {
    row = 1;
  }
  if (number <= 10) {
    static constexpr uint8_t kBase[4] = {scan::F1, scan::ShiftF1, scan::CtrlF1, scan::AltF1};
    out.Add(Extended(static_cast<uint8_t>(kBase[row] + number - 1)));
  } else {
    static constexpr uint8_t kF11[4] = {0x85, 0x87, 0x89, 0x8B};
    out.Add(Extended(static_cast<uint8_t>(kF11[row] + number - 11)));
  }
}

// A character key with modifiers, as the PC would give it: Alt makes the
// letter and digit keys extended, Ctrl makes letters control characters.
void KeyDecoder::EmitModifiedChar(int code, int modifiers, DecodedKeys& out) {
  if (alt_) modifiers |= kAlt;
  if (code <= 0 || code > 0x10FFFF) return;
  if (modifiers & (kAlt | kMeta)) {
    if (code < 0x80) {
      if (const uint8_t alt_scan = AltScanCode(static_cast<uint8_t>(code))) return out.Add(Extended(alt_scan));
    }
    return;  // Alt with a key the PC has no code for
  }
  if (modifiers & kCtrl) {
    if ((code >= '@' && code <= '_') || (code >= 'a' && code <= 'z')) {
      if ((code & 0x1F) == 0) return;  // Ctrl-@, as a NUL typed on the host
      return out.Add(Char(static_cast<uint8_t>(code & 0x1F)));
    }
  }
  if (code == kDel) return out.Add(Char(kBackspace));
  if (code < 0x80) return out.Add(Char(static_cast<uint8_t>(code)));
  if (const auto byte = Cp437FromUnicode(static_cast<char32_t>(code))) out.Add(Char(*byte));
}

void KeyDecoder::FinishCsi(uint8_t final, DecodedKeys& out) {
  if (private_) return;
  int mods = Modifiers();
  switch (final) {
    case 'A': return EmitExtended(scan::Up, mods, out);
    case 'B': return EmitExtended(scan::Down, mods, out);
    case 'C': return EmitExtended(scan::Right, mods, out);
    case 'D': return EmitExtended(scan::Left, mods, out);
    case 'H': return EmitExtended(scan::Home, mods, out);
    case 'F': return EmitExtended(scan::End, mods, out);
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return EmitFunctionKey(final - 'P' + 1, mods, out);
    case 'Z': return out.Add(Extended(kShiftTabScan));
    // Modified plain keys when the terminal reports them (CSI code ; mods u).
    case 'u': return EmitModifiedChar(Param(0, 0), mods, out);
    // rxvt: Shift-arrows.
    case 'a': return EmitExtended(scan::Up, kShift, out);
    case 'b': return EmitExtended(scan::Down, kShift, out);
    case 'c': return EmitExtended(scan::Right, kShift, out);
    case 'd': return EmitExtended(scan::Left, kShift, out);
    case '~':
    case '$':
    case '^':
    case '@':
      break;
    default:
      return;  // not a key
  }
  // rxvt marks Shift and Ctrl in the final byte instead of a parameter.
  if (final == '$') mods |= kShift;
  if (final == '^') mods |= kCtrl;
  if (final == '@') mods |= kCtrl | kShift;
  const int n = Param(0, 0);
  if (final == '~' && n == 200 && param_count_ <= 1 && !alt_) {
    out.Add(Extended(scan::PasteStart));
    state_ = State::Paste;
    paste_end_matched_ = 0;
    return;
  }
  switch (n) {
    case 27:  // xterm's modifyOtherKeys: CSI 27 ; mods ; code ~
      return EmitModifiedChar(Param(2, 0), mods, out);
    case 1:
    case 7: return EmitExtended(scan::Home, mods, out);
    case 2: return EmitExtended(scan::Ins, mods, out);
    case 3: return EmitExtended(scan::Del, mods, out);
    case 4:
    case 8: return EmitExtended(scan::End, mods, out);
    case 5: return EmitExtended(scan::PgUp, mods, out);
    case 6: return EmitExtended(scan::PgDn, mods, out);
    case 11: case 12: case 13: case 14: case 15:
      return EmitFunctionKey(n - 10, mods, out);
    case 17: case 18: case 19: case 20: case 21:
      return EmitFunctionKey(n - 11, mods, out);
    case 23:
    case 24:
      if (options_.shift_function_keys_from_f11) return EmitFunctionKey(n - 22, mods | kShift, out);
      return EmitFunctionKey(n - 12, mods, out);
    // rxvt and the Linux console: Shift-F3 .. Shift-F10.
    case 25: case 26: return EmitFunctionKey(n - 22, mods | kShift, out);
    case 28: case 29: return EmitFunctionKey(n - 23, mods | kShift, out);
    case 31: case 32: case 33: case 34: return EmitFunctionKey(n - 24, mods | kShift, out);
    default:
      return;
  }
}

void KeyDecoder::FinishSs3(uint8_t final, DecodedKeys& out) {
  if (private_) return;
  const int m = param_count_ >= 2 ? Param(1, 1) : Param(0, 1);
  const int mods = m > 1 && m <= 16 ? m - 1 : 0;
  switch (final) {
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return EmitFunctionKey(final - 'P' + 1, mods, out);
    case 'A': return EmitExtended(scan::Up, mods, out);
    case 'B': return EmitExtended(scan::Down, mods, out);
    case 'C': return EmitExtended(scan::Right, mods, out);
    case 'D': return EmitExtended(scan::Left, mods, out);
    case 'H': return EmitExtended(scan::Home, mods, out);
    case 'F': return EmitExtended(scan::End, mods, out);
    // rxvt: Ctrl-arrows.
    case 'a': return EmitExtended(scan::Up, kCtrl, out);
    case 'b': return EmitExtended(scan::Down, kCtrl, out);
    case 'c': return EmitExtended(scan::Right, kCtrl, out);
    case 'd': return EmitExtended(scan::Left, kCtrl, out);
    // The keypad in application mode types what its keys show.
    case 'M': return out.Add(Char('\r'));
    case 'X': return out.Add(Char('='));
    default:
      if (final >= 'j' && final <= 'y') {
        static constexpr char kKeypad[] = "*+,-./0123456789";
        out.Add(Char(static_cast<uint8_t>(kKeypad[final - 'j'])));
      }
      return;
  }
}

}  // namespace talvern::platform
