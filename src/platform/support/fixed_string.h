#pragma once
// Length-counted string of at most N characters (N <= 255), stored inline.
// Appending past the capacity fails rather than cutting silently: callers
// decide what a too-long value means.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace talvern {

template <std::size_t N>
class FixedString {
  static_assert(N > 0 && N <= 255, "strings hold at most 255 characters");

 public:
  static constexpr std::size_t kCapacity = N;

  constexpr FixedString() = default;
  FixedString(std::string_view text) { Assign(text); }  // NOLINT: implicit by design
  FixedString(const char* text) : FixedString(std::string_view(text)) {}

  // False (and the text cut to the capacity) when `text` is too long.
  bool Assign(std::string_view text) {
    length_ = static_cast<uint8_t>(std::min(text.size(), N));
    std::memcpy(chars_, text.data(), length_);
    return text.size() <= N;
  }
  bool Append(std::string_view text) {
    const std::size_t room = N - length_;
    const std::size_t take = std::min(room, text.size());
    std::memcpy(chars_ + length_, text.data(), take);
    length_ = static_cast<uint8_t>(length_ + take);
    return take == text.size();
  }
  bool push_back(char c) {
    if (length_ >= N) return false;
    chars_[length_++] = c;
    return true;
  }
  void pop_back() {
    if (length_ > 0) --length_;
  }
  void clear() { length_ = 0; }
  // Shortens to `length` characters (no effect when already shorter).
  void Truncate(std::size_t length) {
    if (length < length_) length_ = static_cast<uint8_t>(length);
  }

  std::size_t size() const { return length_; }
  std::size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  bool full() const { return length_ == N; }
  const char* data() const { return chars_; }
  char* data() { return chars_; }
  char& operator[](std::size_t i) { return chars_[i]; }
  char operator[](std::size_t i) const { return chars_[i]; }
  const char* begin() const { return chars_; }
  const char* end() const { return chars_ + length_; }

  std::string_view view() const { return {chars_, length_}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }

  friend bool operator==(const FixedString& a, const FixedString& b) { return a.view() == b.view(); }
  friend bool operator==(const FixedString& a, std::string_view b) { return a.view() == b; }

 private:
  uint8_t length_ = 0;
  char chars_[N] = {};
};

using String255 = FixedString<255>;
using FileNameString = FixedString<79>;
using DirectoryString = FixedString<67>;

}  // namespace talvern
