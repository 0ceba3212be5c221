#pragma once
// The PC keyboard as the program reads it: KeyPressed() never blocks;
// ReadKey() blocks (releasing the processor) and returns a character, or 0
// followed on the next read by the scan code of an extended key. Ctrl-C and
// Ctrl-Break both read as 3.
//
// Reads go to the current KeySource: the host keyboard by default, or a
// ScriptedKeys object that tests install to drive dialogs.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

namespace talvern::platform {

// PC scan codes of the extended keys the program knows (second byte after 0).
namespace scan {
inline constexpr uint8_t F1 = 0x3B;  // F1..F10: 0x3B..0x44
inline constexpr uint8_t F7 = 0x41;
inline constexpr uint8_t F8 = 0x42;
inline constexpr uint8_t F9 = 0x43;
inline constexpr uint8_t F10 = 0x44;
inline constexpr uint8_t F11 = 0x85;
inline constexpr uint8_t F12 = 0x86;
inline constexpr uint8_t ShiftF1 = 0x54;  // Shift-F1..F10: 0x54..0x5D
inline constexpr uint8_t CtrlF1 = 0x5E;   // Ctrl-F1..F10: 0x5E..0x67
inline constexpr uint8_t AltF1 = 0x68;    // Alt-F1..F10: 0x68..0x71
inline constexpr uint8_t Home = 0x47;
inline constexpr uint8_t Up = 0x48;
inline constexpr uint8_t PgUp = 0x49;
inline constexpr uint8_t Left = 0x4B;
inline constexpr uint8_t Right = 0x4D;
inline constexpr uint8_t End = 0x4F;
inline constexpr uint8_t Down = 0x50;
inline constexpr uint8_t PgDn = 0x51;
inline constexpr uint8_t Ins = 0x52;
inline constexpr uint8_t Del = 0x53;
inline constexpr uint8_t CtrlLeft = 0x73;
inline constexpr uint8_t CtrlRight = 0x74;
inline constexpr uint8_t CtrlEnd = 0x75;
inline constexpr uint8_t CtrlPgDn = 0x76;
inline constexpr uint8_t CtrlHome = 0x77;
inline constexpr uint8_t CtrlPgUp = 0x84;
inline constexpr uint8_t AltX = 0x2D;
inline constexpr uint8_t AltD = 0x20;
// Alt-1..Alt-9, Alt-0: 0x78..0x81.
inline constexpr uint8_t Alt1 = 0x78;
inline constexpr uint8_t Alt0 = 0x81;
// No PC key has these: the host terminal's paste begins and ends.
inline constexpr uint8_t PasteStart = 0xF0;
inline constexpr uint8_t PasteEnd = 0xF1;
}  // namespace scan

// Scan code of Alt + a letter (either case) or digit; 0 for anything else.
uint8_t AltScanCode(uint8_t ch);

class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual bool KeyPressed() = 0;
  virtual uint8_t ReadKey() = 0;
};

// The user's keyboard on the host terminal.
KeySource& HostKeyboard();

KeySource& CurrentKeySource();
// nullptr restores the host keyboard.
void SetKeySource(KeySource* source);

inline bool KeyPressed() { return CurrentKeySource().KeyPressed(); }
inline uint8_t ReadKey() { return CurrentKeySource().ReadKey(); }

// Keys typed by a script. ReadKey on an empty script returns Esc (27) and
// counts the underrun, so a test that runs out of keys cancels the dialog
// and fails its expectations instead of hanging.
class ScriptedKeys final : public KeySource {
 public:
  ScriptedKeys() = default;
  explicit ScriptedKeys(std::string_view text) { PushText(text); }

  void Push(uint8_t ch);
  void PushText(std::string_view text);
  void PushExtended(uint8_t scan_code);  // 0, then the scan code
  // The next `polls` calls of KeyPressed answer false before the next key
  // shows up (a key that arrives while a transfer is running). ReadKey
  // simply waits them out.
  void PushIdlePolls(int polls);

  bool KeyPressed() override;
  uint8_t ReadKey() override;

  size_t Pending() const;  // keys not yet read
  int Underruns() const;

 private:
  static constexpr int kIdleMarker = -1;
  struct Entry {
    int value;  // a byte, or kIdleMarker
    int polls;
  };
  void DropIdleHead();

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  int underruns_ = 0;
};

// Installs a key source for a scope and puts the previous one back.
class ScopedKeySource {
 public:
  explicit ScopedKeySource(KeySource& source);
  ~ScopedKeySource();
  ScopedKeySource(const ScopedKeySource&) = delete;
  ScopedKeySource& operator=(const ScopedKeySource&) = delete;

 private:
  KeySource* previous_;
};

}  // namespace talvern::platform
