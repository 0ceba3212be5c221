// Fuzz target for the log's line splitter: whatever the far end sends, the
// log holds only stamped lines of text (no ESC, no control character but
// TAB), and the same bytes give the same log however they are split into
// blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/log_line_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the block size of the second run.
  const size_t block = 1 + data[0] % 17;
  ++data;
  --size;
  // Stamps depend on when a line starts: with one time for all, only the
  // splitting may differ.
  talvern::LogLineSplitter whole(talvern::LogStamp::kRelative, {0, 0});
  std::string once;
  whole.Feed(data, size, {0, 0}, once);
  talvern::LogLineSplitter pieces(talvern::LogStamp::kRelative, {0, 0});
  std::string split;
  for (size_t at = 0; at < size; at += block) {
    const size_t n = size - at < block ? size - at : block;
    pieces.Feed(data + at, n, {0, 0}, split);
  }
  if (once != split) std::abort();
  bool line_start = true;
  for (size_t i = 0; i < once.size(); ++i) {
    const auto c = static_cast<uint8_t>(once[i]);
    if (line_start && once.compare(i, 13, "+00:00:00.000") != 0) std::abort();
    if (c == 0x1B || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) std::abort();
    line_start = c == '\n';
  }
  return 0;
}
