#pragma once
// Attribute packets (A): a file's length, date, type and mode, each as a
// tag, tochar(length) and the value.
#include <cstddef>
#include <cstdint>

namespace talvern::kermit {

struct FileAttributes {
  int64_t size = -1;     // bytes; -1 unknown
  int64_t date = 0;      // seconds since 1970, UTC; 0 unknown
  uint32_t mode = 0;     // Unix permission bits; 0 unknown
};

// The A packet's data for `a`, binary 8-bit, from a Unix system. Returns
// the characters written (at most `room`; attributes that do not fit stay out).
std::size_t EncodeAttributes(const FileAttributes& a, uint8_t* out, std::size_t room);

// What an A packet's data says; unknown tags and malformed values are left out.
FileAttributes DecodeAttributes(const uint8_t* data, std::size_t n);

}  // namespace talvern::kermit
