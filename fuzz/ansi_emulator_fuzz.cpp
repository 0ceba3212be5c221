// Fuzz target for the ANSI emulator: any line data must leave the cursor in
// the window and the state machine able to go on.
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -Isrc -Itests \
//     fuzz/ansi_emulator_fuzz.cpp src/emulation/ansi_emulator.cpp -o ansi_emulator_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emulation/ansi_emulator.h"
#include "support/cell_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvern::test::CellWindow window;
  talvern::AnsiEmulator ansi(window);
  for (size_t i = 0; i < size; ++i) {
    ansi.AnsiFeed(data[i]);
    const int x = window.WhereX();
    const int y = window.WhereY();
    if (x < 1 || x > window.width() || y < 1 || y > window.rows()) std::abort();
  }
  return 0;
}
