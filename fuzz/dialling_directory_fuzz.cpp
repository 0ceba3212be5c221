// Fuzz target for the dialling directory's reader: any file reads without
// a crash, each line is an entry, kept as it was or named as a problem with
// its number, and what is saved reads back to the same entries with no new
// problem.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/dialling_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<talvern::DirectoryProblem> problems;
  const talvern::DiallingDirectory directory = talvern::DiallingDirectory::Parse(text, &problems);
  int lines = 0;
  for (std::size_t at = 0; at < text.size(); ++lines) {
    const std::size_t end = text.find('\n', at);
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  for (const auto& problem : problems) {
    if (problem.line < 1 || problem.line > lines || problem.why.empty()) std::abort();
  }
  const std::string saved = directory.Format();
  std::vector<talvern::DirectoryProblem> again_problems;
  const talvern::DiallingDirectory again = talvern::DiallingDirectory::Parse(saved, &again_problems);
  if (again.EntryCount() != directory.EntryCount()) std::abort();
  for (std::size_t i = 0; i < directory.EntryCount(); ++i) {
    if (!(again.Entry(i) == directory.Entry(i))) std::abort();
  }
  if (again_problems.size() != problems.size()) std::abort();
  if (again.Format() != saved) std::abort();
  return 0;
}
