/*
 * Sets up a ZMODEM engine around one link shared by a sender and a receiver, hands both their file
 * rules, and brackets a batch with counters and progress.
 */
#include "transfer/zmodem/zmodem_engine.h"

namespace talvern {

using namespace zmodem;

ZmodemEngine::ZmodemEngine(CommPort& port, uint16_t options)
    : TransferProtocol(port, options), link_(*this), sender_(*this, link_), receiver_(*this, link_) {
  ProtocolType = Protocol::Zmodem;
  BatchCapable = true;
  CheckType = Check::Crc32;
  BlockLen = 1024;
  StartWait = 1092;
  BlockOverhead = 20;
  TurnaroundMs = 0;
  FilePos = 0;
  FileDate = 0;
  FileIsOpen = false;
  if (!link_.Allocated()) {
    ReportError(ecode::kInsufficientMemory);
    return;
  }
  LastStatus = 0;
}

ZmodemEngine::~ZmodemEngine() = default;

void ZmodemEngine::SetFileManagement(bool override_rule, bool skip_if_absent, uint8_t rule) {
  // Only the low three bits of the rule survive, so 9 is stored as 1.
  const auto option = static_cast<uint8_t>((skip_if_absent ? ZMSKNOLOC : 0) | (rule & 7));
  receiver_.OverrideManagement = override_rule;
  receiver_.ManagementOption = option;
  sender_.ManagementOption = option;
}

bool ZmodemEngine::BeginBatch() {
  ResetCounters();
  LastStatus = ecode::kHandshake;
  // Progress is opened before the buffer test, so a failure is reported with it already open.
  OpenProgress();
  if (link_.DataBuffer) return true;
  ReportError(ecode::kInsufficientMemory);
  return false;
}

void ZmodemEngine::EndBatch() {
  CloseProgress();
  Epilogue();
}

}  // namespace talvern
