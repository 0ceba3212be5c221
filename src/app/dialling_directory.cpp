/*
 * Reads, checks, edits and writes the dialling directory, a text file with one entry per line and
 * fields parted by bars. Parse splits each line, checks it through ReadEntry and keeps it as an
 * item, whether or not it is an entry, so that Format can give comments and faulty lines back
 * unchanged. Two lists work together: items_ holds the lines in file order, and entries_ holds the
 * positions in items_ of those that are entries. Entry numbers index entries_, which must be
 * renewed whenever items move. Loading and saving wrap Parse and Format, and a save replaces the
 * file by a rename.
 */
#include "app/dialling_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/command_line.h"
#include "app/config_paths.h"

namespace talvern {
namespace {

constexpr char kSeparator = '|';
constexpr char kEscape = '\\';
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kLastCalledKey = "last=";
constexpr int32_t kHighestRate = 4000000;
constexpr std::string_view kFieldsExpected = "expected NAME | LINE-OR-NUMBER | RATE FRAMING | EMULATION";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignores case for ASCII letters only; other bytes, such as those of UTF-8 text, must match
// exactly.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The fields of a line, unescaped and trimmed. An escape before anything
// but a bar or a backslash is kept as written (a path's backslash).
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // The next character is taken literally and skipped, so "a\|b|c" gives "a|b" and "c". A
    // backslash at the end of the line has nothing to escape and stays.
    if (c == kEscape && i + 1 < line.size() && (line[i + 1] == kSeparator || line[i + 1] == kEscape)) {
      fields.back() += line[++i];
    } else if (c == kSeparator) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  for (std::string& field : fields) field = std::string(Trim(field));
  return fields;
}

std::string EscapeField(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c == kSeparator || c == kEscape) out += kEscape;
    out += c;
  }
  return out;
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Stricter than strtol, which would also take leading blanks, a sign or trailing text.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads a framing into `out`; an error text when it is not right.
std::string ReadFraming(std::string_view framing, DirectoryFraming& out) {
  // Cleared first, so an empty framing leaves no values from an earlier call.
  out = {};
  framing = Trim(framing);
  if (framing.empty()) return {};
  const std::size_t blank = framing.find_first_of(kBlanks);
  const std::string_view rate = framing.substr(0, blank);
  const std::string_view format = blank == std::string_view::npos ? std::string_view{} : Trim(framing.substr(blank));
  const std::string bad = "rate and framing \"" + std::string(framing) + "\": expected e.g. 115200 8N1";
  // Seven digits are enough for kHighestRate and keep strtol far from overflow; leading zeros
  // count towards the seven.
  if (!AllDigits(rate) || rate.size() > 7) return bad;
  const long baud = std::strtol(std::string(rate).c_str(), nullptr, 10);
  if (baud < 50 || baud > kHighestRate) return bad;
  out.baud = static_cast<int32_t>(baud);
  // A rate alone is valid: has_format stays false and tells the caller that no data bits, parity
  // or stop bits were given.
  if (format.empty()) return {};
  constexpr std::string_view kParities = "NOEMS";
  if (format.size() != 3 || format[0] < '5' || format[0] > '8' || (format[2] != '1' && format[2] != '2')) return bad;
  // Clearing bit 0x20 turns a lower-case letter into upper case. The position in kParities is the
  // parity value, so "8e1" gives 8 data bits, parity 2 and 1 stop bit; reordering the letters
  // would change what is stored.
  const std::size_t parity = kParities.find(static_cast<char>(format[1] & ~0x20));
  if (parity == std::string_view::npos) return bad;
  out.has_format = true;
  out.data_bits = static_cast<uint8_t>(format[0] - '0');
  out.parity = static_cast<uint8_t>(parity);
  out.stop_bits = static_cast<uint8_t>(format[2] - '0');
  return {};
}

// An entry from the fields of one line; an error text when it is not one.
std::string ReadEntry(const std::vector<std::string>& fields, DirectoryEntry& entry) {
  // Name and target are required; framing and emulation may be missing and then stay empty.
  if (fields.size() < 2) return std::string(kFieldsExpected);
  entry = {};
  entry.name = fields[0];
  entry.target = fields[1];
  if (fields.size() > 2) entry.framing = fields[2];
  if (fields.size() > 3) entry.emulation = fields[3];
  // Fields past the fourth are optional and known by their content, not their place. Those without
  // the "last=" key are kept in order, so FormatEntry can write them back. Empty ones are dropped,
  // and of several "last=" fields the final one counts.
  for (std::size_t i = 4; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    if (field.empty()) continue;
    if (HasControl(field)) return "a field holds no control characters";
    if (field.starts_with(kLastCalledKey)) {
      entry.last_called = field.substr(kLastCalledKey.size());
    } else {
      entry.other_fields.push_back(field);
    }
  }
  // The loop above checks only the extra fields, so the first four are checked here, by the same
  // rules as an entry made elsewhere.
  return DirectoryEntryError(entry);
}

}  // namespace

const std::vector<std::string_view>& DirectoryEmulations() {
  static const std::vector<std::string_view> kNames = {"vt", "ansi", "hex", "plain"};
  return kNames;
}

std::string DirectoryNameError(std::string_view name) {
  if (Trim(name).empty()) return "an entry needs a name";
  if (HasControl(name)) return "a name holds no control characters";
  // Parse takes a line starting with '#' as a comment, so such an entry would be lost when the
  // file is read again.
  if (Trim(name).front() == '#') return "a name does not start with '#'";
  return {};
}

// Tells a line name from a number to dial. The match minds case and needs the whole word or
// prefix: "modem" and "modem,..." are lines, while "modem2" counts as a number.
bool DirectoryTargetIsLine(std::string_view target) {
  for (std::string_view prefix : {"/", "tcp:", "listen:", "exec:", "fd:", "modem,"}) {
    if (target.starts_with(prefix)) return true;
  }
  return target == "pty" || target == "stdio" || target == "loopback" || target == "modem";
}

std::string DirectoryTargetError(std::string_view target) {
  if (Trim(target).empty()) return "an entry needs a line or a number to dial";
  if (HasControl(target)) return "a line or number holds no control characters";
  // Only line names have a form to check; a number may be any text without control characters.
  if (DirectoryTargetIsLine(target)) return LineNameError(target);
  return {};
}

std::string DirectoryFramingError(std::string_view framing) {
  DirectoryFraming ignored;
  return ReadFraming(framing, ignored);
}

// Gives no sign of a bad framing, since the error text is dropped; DirectoryFramingError is the
// one that reports it.
DirectoryFraming ParseDirectoryFraming(std::string_view framing) {
  DirectoryFraming result;
  ReadFraming(framing, result);
  return result;
}

std::string DirectoryEmulationError(std::string_view emulation) {
  if (emulation.empty()) return {};
  // Collects the names passed over, so when none matches it already holds the full list for the
  // message.
  std::string known;
  for (std::string_view name : DirectoryEmulations()) {
    if (SameLetters(name, emulation)) return {};
    known += known.empty() ? "" : ", ";
    known += name;
  }
  return "emulation \"" + std::string(emulation) + "\": expected " + known + " or nothing";
}

std::string DirectoryEntryError(const DirectoryEntry& entry) {
  // All four checks run before the loop, but only the first error in field order is returned.
  for (const std::string& why : {DirectoryNameError(entry.name), DirectoryTargetError(entry.target),
                                 DirectoryFramingError(entry.framing), DirectoryEmulationError(entry.emulation)}) {
    if (!why.empty()) return why;
  }
  return {};
}

DiallingDirectory DiallingDirectory::Parse(std::string_view text, std::vector<DirectoryProblem>* problems) {
  DiallingDirectory directory;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final newline leaves nothing behind it, so it does not count as one more empty line.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    Item item;
    item.kept = std::string(line);  // a CR too: kept lines go back as they were
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = Trim(line);
    if (!trimmed.empty() && trimmed.front() != '#') {
      std::string why = ReadEntry(SplitFields(line), item.entry);
      // Find sees only the entries read so far, so the first of two equal names wins and the later
      // line is reported as a problem.
      if (why.empty() && directory.Find(item.entry.name)) why = "the name \"" + item.entry.name + "\" is used already";
      if (why.empty()) {
        item.is_entry = true;
      } else if (problems != nullptr) {
        // A line with a problem stays an item that is not an entry, so it is written back as it
        // was and its number matches the file.
        problems->push_back({number, std::move(why)});
      }
    }
    directory.items_.push_back(std::move(item));
    // Pushed after the item, so the position is that of the item just added.
    if (directory.items_.back().is_entry) directory.entries_.push_back(directory.items_.size() - 1);
  }
  return directory;
}

std::string DiallingDirectory::FormatEntry(const DirectoryEntry& entry) {
  std::string line = EscapeField(entry.name) + " | " + EscapeField(entry.target) + " | " + EscapeField(entry.framing) +
                     " | " + EscapeField(entry.emulation);
  if (!entry.last_called.empty()) line += " | " + EscapeField(std::string(kLastCalledKey) + entry.last_called);
  for (const std::string& field : entry.other_fields) line += " | " + EscapeField(field);
  return line;
}

std::string DiallingDirectory::Format() const {
  std::string text;
  for (const Item& item : items_) {
    // Entries are rebuilt from their fields, so their spacing becomes uniform and a CR at the end
    // goes; other lines are copied as read. Each line gets a newline, even if the last one had
    // none.
    text += item.is_entry ? FormatEntry(item.entry) : item.kept;
    text += '\n';
  }
  return text;
}

// The result is an entry number, as Remove takes, not a position in items_.
std::optional<std::size_t> DiallingDirectory::Find(std::string_view name) const {
  name = Trim(name);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (SameLetters(Entry(i).name, name)) return i;
  }
  return std::nullopt;
}

// The entry goes last and is taken as given: neither its form nor a name already in use is checked
// here.
void DiallingDirectory::Add(DirectoryEntry entry) {
  Item item;
  item.is_entry = true;
  item.entry = std::move(entry);
  items_.push_back(std::move(item));
  entries_.push_back(items_.size() - 1);
}

void DiallingDirectory::Remove(std::size_t i) {
  if (i >= entries_.size()) return;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(entries_[i]));
  // The erase moves later items down by one. With entries at items 1 and 3, removing entry 0
  // leaves the other at item 2, where the old index would still say 3.
  Reindex();
}

void DiallingDirectory::Reindex() {
  entries_.clear();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].is_entry) entries_.push_back(i);
  }
}

std::string DirectoryFilePath() {
  const std::string folder = UserConfigDirectory();
  return folder.empty() ? std::string() : folder + "/directory";
}

bool LoadDirectoryFile(const std::string& path, DiallingDirectory& directory, std::vector<DirectoryProblem>& problems,
                       std::string& error) {
  problems.clear();
  // Emptied before the open, so after a failure the caller holds no entries from an earlier load.
  directory = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that does not exist yet is an empty directory, not an error.
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  directory = DiallingDirectory::Parse(text, &problems);
  return true;
}

bool SaveDirectoryFile(const std::string& path, const DiallingDirectory& directory, std::string& error) {
  // A directory file that is a link is written where it points.
  std::string target = path;
  char resolved[PATH_MAX];
  // Fails for a file that does not exist yet, and then the path is used as given.
  if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  const std::size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = target.substr(0, slash);
    // Only the user's own settings folder is made on demand; any other missing folder makes
    // mkstemp fail.
    if (folder == UserConfigDirectory()) MakeUserConfigDirectory();
  }
  // A new file is for its owner alone; an existing one keeps its permission bits.
  mode_t mode = 0600;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;

  // Made beside the target, because rename cannot cross file systems. mkstemp replaces the X's in
  // place, so the string then holds the real name.
  std::string temporary = target + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error = target + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = directory.Format();
  std::size_t written = 0;
  int failure = 0;
  while (written < text.size() && failure == 0) {
    // A write may take only part of the text, so the loop goes on from where it stopped; EINTR
    // just tries again.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno != EINTR) failure = errno;
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (failure == 0 && ::fchmod(fd, mode) != 0) failure = errno;
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  // Closed even after a failure, but the first error is the one kept for the message.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
  // Until the rename succeeds the old file is untouched, so only the temporary file has to go.
  if (failure != 0) {
    ::unlink(temporary.c_str());
    error = target + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

}  // namespace talvern
