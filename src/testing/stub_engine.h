#pragma once
// A protocol engine whose steps do nothing, for tests of what sits around a
// transfer (the commands, the windows): a test overrides SendFiles and
// ReceiveFiles, or only reads the fields.
#include "transfer/transfer_protocol.h"

namespace talvern::testing {

class StubEngine : public TransferProtocol {
 public:
  explicit StubEngine(CommPort& port) : TransferProtocol(port, 0) {}
  void SendFiles() override {}
  void ReceiveFiles() override {}
  void UpdateBlockCheck(uint8_t) override {}
  void SendCancel() override {}
};

}  // namespace talvern::testing
