#pragma once
// The windows the engines update while a transfer runs: one for sending,
// one for receiving. Opened by the first call (starting), closed by the
// last (ending).
#include <cstdint>
#include <string>

#include "transfer/transfer_protocol.h"

namespace talvern {

void SendProgressWindow(TransferProtocol& p, bool starting, bool ending);
void ReceiveProgressWindow(TransferProtocol& p, bool starting, bool ending);

// The shared figures, exposed for their tests.
// Bytes per second over the elapsed ticks; 0 before the first tick.
double Throughput(int32_t bytes_done, int32_t elapsed_ticks);
// The truncated rate and " CPS", padded or cut to 9 characters.
std::string ThroughputText(double cps);
// The rate against the line rate of start-up (StartupBaud div 10 characters
// a second), as a whole percentage in at least 3 characters and "%", padded
// or cut to 5.
std::string EfficiencyText(double cps, int32_t startup_baud);
// FileSize div BlockLen + 1 as an unsigned 16-bit number, 0 for an empty file.
uint16_t TotalBlocks(int32_t file_size, uint16_t block_len);

}  // namespace talvern
