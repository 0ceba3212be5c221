#pragma once
// Turns the bytes a host terminal sends for keys (xterm, rxvt, the Linux
// console, tmux) into PC keys: a character, or an extended key's scan code.
// A pure state machine fed one byte at a time with the time it arrived, so
// sequences split across reads are joined and a lone ESC is told from the
// start of a sequence by the pause after it.
//
// Rules: a complete sequence it does not know is dropped whole (never passed
// on as Esc and letters); a host NUL is dropped; the host's DEL (what the
// Backspace key sends) reads as the PC's backspace 8; UTF-8 text is taken
// back to code page 437 where the character has a glyph there, else dropped.
// A bracketed paste (ESC [ 200 ~ ... ESC [ 201 ~) reads as scan::PasteStart,
// the pasted bytes as they are (NUL dropped), then scan::PasteEnd.
#include <cstdint>
#include <optional>

namespace talvern::platform {

struct PcKey {
  uint8_t ch = 0;    // the character; 0 for an extended key
  uint8_t scan = 0;  // the scan code of an extended key
  friend bool operator==(const PcKey&, const PcKey&) = default;
};

// What one call produced: at most a resolved ESC, a timed-out prefix and
// the byte's own key.
struct DecodedKeys {
  // A paste's end marker given up on gives back its bytes and the next.
  static constexpr int kCapacity = 8;
  PcKey keys[kCapacity];
  int count = 0;
  void Add(PcKey key) {
    if (count < kCapacity) keys[count++] = key;
  }
};

class KeyDecoder {
 public:
  // Nothing after an ESC for this long: it was the Esc key.
  static constexpr uint32_t kEscTimeoutMs = 50;
  // A sequence that stalls this long after its first parameter is dropped.
  static constexpr uint32_t kSequenceTimeoutMs = 500;
  // Longer control sequences are nobody's key.
  static constexpr int kMaxSequence = 32;

  struct Options {
    // rxvt and the Linux console send Shift-F1/F2 as what xterm calls F11
    // and F12 (ESC [ 23 ~, ESC [ 24 ~).
    bool shift_function_keys_from_f11 = false;
  };

  KeyDecoder() = default;
  explicit KeyDecoder(Options options) : options_(options) {}

  // One host byte that arrived at `now_ms` (any monotonic millisecond count).
  DecodedKeys Feed(uint8_t byte, uint64_t now_ms);
  // Nothing arrived up to `now_ms`: resolves a pending ESC or sequence whose
  // time is up.
  DecodedKeys Expire(uint64_t now_ms);
  // When Expire has work to do, if anything is pending.
  std::optional<uint64_t> Deadline() const;
  bool Idle() const { return state_ == State::Ground; }
  bool InPaste() const { return state_ == State::Paste; }

 private:
  enum class State : uint8_t { Ground, Escape, CsiEntry, CsiParam, CsiIgnore, Ss3, LinuxFKey, Utf8, Paste };
  static constexpr int kMaxParams = 4;

  void Reset();
  // Drops the sequence so far and takes `byte` afresh.
  void Restart(uint8_t byte, uint64_t now_ms, DecodedKeys& out);
  void AddParameterByte(uint8_t byte);
  void Ground(uint8_t byte, uint64_t now_ms, DecodedKeys& out);
  void ResolveTimeout(DecodedKeys& out);
  void FinishCsi(uint8_t final, DecodedKeys& out);
  void FinishSs3(uint8_t final, DecodedKeys& out);
  void Emit(PcKey key, DecodedKeys& out) const;
  void PasteByte(uint8_t byte, DecodedKeys& out);
  void EmitExtended(uint8_t plain_scan, int modifiers, DecodedKeys& out);
  void EmitFunctionKey(int number, int modifiers, DecodedKeys& out);
  void EmitModifiedChar(int code, int modifiers, DecodedKeys& out);
  int Param(int index, int fallback) const;
  int Modifiers() const;

  Options options_;
  State state_ = State::Ground;
  uint64_t deadline_ = 0;
  bool alt_ = false;  // an ESC came before this sequence
  bool private_ = false;  // markers or intermediates: not a key
  int params_[kMaxParams] = {};
  int param_count_ = 0;
  int length_ = 0;
  uint32_t utf8_code_ = 0;
  int utf8_left_ = 0;
  uint32_t utf8_min_ = 0;
  int paste_end_matched_ = 0;  // of the end marker, held back
};


}  // namespace talvern::platform
