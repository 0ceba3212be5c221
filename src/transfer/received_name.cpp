/*
 * Turns a sent name into a relative path: control characters refuse it first, then it is cut at
 * each separator, and either the last part or the joined parts become the result.
 */
#include "transfer/received_name.h"

#include <vector>

namespace talvern {

namespace {

std::string Visible(std::string_view part) {
  std::string out(part);
  if (!out.empty() && out[0] == '.') out[0] = '_';
  return out;
}

}  // namespace

bool SafeReceivedName(std::string_view sent, bool keep_path, std::string& name) {
  name.clear();
  for (char c : sent) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running on to i == sent.size() closes the last part, so parts is never empty and back() is
  // valid.
  for (std::size_t i = 0; i <= sent.size(); ++i) {
    if (i == sent.size() || sent[i] == '/' || sent[i] == '\\' || sent[i] == ':') {
      parts.push_back(sent.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!keep_path) {
    const std::string_view base = parts.back();
    if (base.empty() || base == "." || base == "..") return false;
    name = Visible(base);
    return true;
  }
  // Skipping empty parts removes a leading slash: "C:\dir\.rc" becomes "C/dir/_rc".
  for (std::string_view p : parts) {
    if (p == "..") return false;
    if (p.empty() || p == ".") continue;
    if (!name.empty()) name += '/';
    name += Visible(p);
  }
  if (name.empty()) return false;
  // The last component must be a file name, not a directory reference.
  const std::string_view last = parts.back();
  return !(last.empty() || last == ".");
}

}  // namespace talvern
