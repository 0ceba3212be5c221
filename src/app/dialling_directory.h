#pragma once
// The dialling directory: the lines and numbers a user calls, kept as a text
// file of one entry a line,
//
//   NAME | LINE-OR-NUMBER | RATE FRAMING | EMULATION [| KEY=VALUE]...
//
//   board | /dev/serial/by-id/usb-FTDI_FT232R-if00-port0 | 115200 8N1 | vt
//   bbs   | bbs.example.org:23 | | ansi | last=2027-01-04T09:48
//
// Fields are separated by '|', blanks around a field do not count, "\|"
// is a bar and "\\" a backslash inside one. A line whose first non-blank
// is '#' is a comment; blank lines are allowed. LINE is anything --comN
// takes (a device path, pty, tcp:HOST:PORT, exec:COMMAND, ...); any other
// text is a number the modem dials (with the virtual modem, HOST:PORT).
// RATE FRAMING ("9600 7E1", or a rate alone) and EMULATION may be empty:
// then the port keeps what it has. Of the KEY=VALUE fields, last= is the
// last call; the others are kept as they were.
//
// Reading keeps every line that is not an entry (comments, blank lines,
// bad lines, which are reported with their number) so that saving gives
// the user's file back with only the entries changed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvern {

struct DirectoryEntry {
  std::string name;
  std::string target;     // a line name or a dial string
  std::string framing;    // "", "RATE" or "RATE DPS"
  std::string emulation;  // "" or one of DirectoryEmulations()
  std::string last_called;  // "YYYY-MM-DDTHH:MM" local time, or ""
  std::vector<std::string> other_fields;  // fields we do not know, as read
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

struct DirectoryProblem {
  int line = 0;  // 1-based
  std::string why;
};

// A rate and, when given, the data bits, parity and stop bits.
struct DirectoryFraming {
  int32_t baud = 0;  // 0: not given
  bool has_format = false;
  uint8_t data_bits = 8;
  uint8_t parity = 0;  // index in "NOEMS"
  uint8_t stop_bits = 1;
};

// The emulation names an entry may give.
const std::vector<std::string_view>& DirectoryEmulations();

// Why each field is not right; empty when it is.
std::string DirectoryNameError(std::string_view name);
std::string DirectoryTargetError(std::string_view target);
std::string DirectoryFramingError(std::string_view framing);
std::string DirectoryEmulationError(std::string_view emulation);
// The fields of `entry` checked in order; the first reason found.
std::string DirectoryEntryError(const DirectoryEntry& entry);

// `framing` read (it must have passed DirectoryFramingError).
DirectoryFraming ParseDirectoryFraming(std::string_view framing);
// Whether the target names a line (else it is a number to dial).
bool DirectoryTargetIsLine(std::string_view target);

class DiallingDirectory {
 public:
  // Every line of `text`; lines that are not right go to `problems`.
  static DiallingDirectory Parse(std::string_view text, std::vector<DirectoryProblem>* problems = nullptr);
  // The file again: kept lines as they were, entries written anew.
  std::string Format() const;

  std::size_t EntryCount() const { return entries_.size(); }
  const DirectoryEntry& Entry(std::size_t i) const { return items_[entries_[i]].entry; }
  DirectoryEntry& Entry(std::size_t i) { return items_[entries_[i]].entry; }
  // The entry called `name` (letter case aside).
  std::optional<std::size_t> Find(std::string_view name) const;
  // At the end of the file.
  void Add(DirectoryEntry entry);
  void Remove(std::size_t i);

  // One entry as a line of the file, without its line end.
  static std::string FormatEntry(const DirectoryEntry& entry);

 private:
  struct Item {
    bool is_entry = false;
    std::string kept;  // the line as read, when not an entry
    DirectoryEntry entry;
  };
  void Reindex();

  std::vector<Item> items_;
  std::vector<std::size_t> entries_;  // the items that are entries, in order
};

// The directory's file: "directory" in the user's configuration folder;
// empty when there is none.
std::string DirectoryFilePath();
// Reads `path`. A missing file is an empty directory. False with `error`
// when it exists but cannot be read.
bool LoadDirectoryFile(const std::string& path, DiallingDirectory& directory, std::vector<DirectoryProblem>& problems,
                       std::string& error);
// Writes the directory through a new file renamed over the old one, so a
// full disk or a crash never leaves half a directory; the folder is made
// when missing. False with `error` when it could not be written.
bool SaveDirectoryFile(const std::string& path, const DiallingDirectory& directory, std::string& error);

}  // namespace talvern
