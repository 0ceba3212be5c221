#pragma once
// A CommPort over in-memory queues, for tests of the layers above the port:
// bytes fed in are read back as input; bytes written are collected (or handed
// straight to a connected peer port, which may run on another thread). While
// output is held, written bytes wait in the output buffer as behind a slow
// line, so its count and room are real and a full buffer refuses more.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serial/comm_port.h"

namespace talvern::testing {

class MemoryPort : public CommPort {
 public:
  explicit MemoryPort(uint16_t in_size = 4096, uint16_t out_size = 2048,
                      PortOptions options = DefaultPortOptions);
  ~MemoryPort() override;

  // Test side.
  void Feed(std::string_view bytes);
  void Feed(const std::vector<uint8_t>& bytes);
  std::string TakeOutput();
  // Written bytes go to `peer`'s input instead of being collected.
  void Connect(MemoryPort& peer) { peer_ = &peer; }
  // Called for every byte written as it is passed on.
  void OnWrite(std::function<void(uint8_t)> hook) { on_write_ = std::move(hook); }
  // Holds written bytes in the output buffer (up to its size); letting go
  // passes on what is held.
  void HoldOutput(bool on);
  void SetModemStatus(uint8_t status) { Record->ModemStatus = status; }
  // The next byte read reports an overflow (2921), as after lost input.
  void InjectOverflow() { Record->InOverflows = 1; }
  // What FarEndSucceeded answers: a far end that ended and said it succeeded.
  void SetFarEndSucceeded(bool on) { far_end_succeeded_ = on; }
  // What FarEndEnded answers: a far end gone for good.
  void SetFarEndEnded(bool on) { far_end_ended_ = on; }
  // What FarInputFlushed answers; nullopt for a line that cannot tell.
  void SetFarInputFlushed(std::optional<bool> flushed) { far_input_flushed_ = flushed; }
  int breaks_sent() const { return breaks_sent_; }
  // Each HoldBreak call: on or off, and the tick it came at.
  struct BreakChange {
    bool on;
    int32_t tick;
  };
  const std::vector<BreakChange>& break_changes() const { return break_changes_; }
  void SetOptions(PortOptions options) { Record->Options = options; }

  void ConfigureLine(int32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) override;
  void QueryLine(int32_t& baud, uint8_t& parity, uint8_t& data_bits, uint8_t& stop_bits,
                 bool from_hardware) override;
  void SetControlLines(bool dtr, bool rts) override;
  void QueryControlLines(bool& dtr, bool& rts) override;
  void ReadChar(uint8_t& c) override;
  void PeekAhead(uint8_t& c, uint16_t position) override;
  void WriteChar(uint8_t c) override;
  void KickTransmitter() override {}
  bool HasInput() override;
  bool CanWrite() override;
  void SendBreakSignal() override { ++breaks_sent_; }
  void ArmPort(bool) override {}
  void DisarmPort(bool) override {}
  void SaveUart(UartSnapshot& snapshot) override { snapshot = {}; }
  void RestoreUart(const UartSnapshot&) override {}
  void ReadBlockDirect(uint8_t* block, uint16_t count, uint16_t& received,
                       const CharSet& delimiters) override;
  void WriteBlockDirect(const uint8_t* block, uint16_t count, uint16_t& written) override;
  uint16_t InputCount() override;
  uint16_t InputRoom() override;
  uint16_t OutputCount() override;
  uint16_t OutputRoom() override;
  void ClearInput() override;
  void ClearOutput() override;
  void EnableHardwareFlow(uint16_t full_mark, uint16_t resume_mark, uint8_t options) override;
  void DisableHardwareFlow() override;
  uint8_t HardwareFlowStatus() override;
  uint8_t ModemControlBits() override { return Record->ModemControl; }
  uint8_t ModemStatusBits(uint8_t keep_mask) override;
  uint8_t LineControlBits() override { return Record->LineControl; }
  uint8_t LineStatusBits() override;
  void HoldBreak(bool on) override;
  bool ReturnInput(const uint8_t* bytes, uint16_t count) override;
  bool FarEndSucceeded() override { return far_end_succeeded_; }
  bool FarEndEnded() override { return far_end_ended_; }
  std::optional<bool> FarInputFlushed() override { return far_input_flushed_; }

 private:
  void Accept(const uint8_t* bytes, std::size_t n);
  void PassOn(const uint8_t* bytes, std::size_t n);

  std::mutex mutex_;
  std::deque<uint8_t> input_;
  std::string output_;
  bool hold_output_ = false;
  std::string held_;
  MemoryPort* peer_ = nullptr;
  std::function<void(uint8_t)> on_write_;
  int breaks_sent_ = 0;
  bool far_end_succeeded_ = false;
  bool far_end_ended_ = false;
  std::optional<bool> far_input_flushed_;
  std::vector<BreakChange> break_changes_;
};

}  // namespace talvern::testing
