#pragma once
// The 8250/16450/16550/16550A register model of one COM port, with a host
// line as its far side. Registers are read and written with the CPU lock
// held (the I/O bus takes it for a lone access); the line's notifications
// from other threads only note an event, taken in ServiceLine().
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/lines/host_line.h"
#include "platform/pc/interrupt_delivery.h"
#include "platform/pc/io_bus.h"
#include "platform/pc/uart_registers.h"

namespace talvern::platform {

// Numbered as the driver's presence test reports them.
enum class UartModelKind : uint8_t {
  k8250B = 1,   // no scratch register
  k16450 = 2,   // 8250A/16450: scratch, no FIFO
  k16550 = 3,   // FIFO present but not usable (IIR bits 6-7 = 10)
  k16550A = 4,  // working FIFO
};


class Uart16550 final : public IoDevice, public ServicedDevice, private LineListener {
 public:
  // `irq` 0-15, or kNoIrq for a UART wired to nothing. `line` may be null
  // (transmitted bytes vanish, nothing is received, all modem lines low).
  static constexpr uint8_t kNoIrq = 0xFF;
  Uart16550(UartModelKind kind, uint8_t irq, std::unique_ptr<HostLine> line);
  ~Uart16550() override;
  Uart16550(const Uart16550&) = delete;
  Uart16550& operator=(const Uart16550&) = delete;

  uint8_t Read(uint16_t offset) override;
  void Write(uint16_t offset, uint8_t value) override;
  // The same as `n` Writes; THR's in a row settle the interrupt once.
  void WriteString(uint16_t offset, const uint8_t* data, std::size_t n);
  // The same as `n` Reads; RBR's in a row copy out of the FIFO.
  void ReadString(uint16_t offset, uint8_t* data, std::size_t n);
  IoEntries Entries() override { return DirectIoEntries<Uart16550>(); }
  void ServiceLine() override;
  void ProgramWaits() override;

  UartModelKind kind() const { return kind_; }
  HostLine* line() const { return line_.get(); }
  // The settings last handed to the line's Configure.
  LineSettings line_settings() const { return configured_; }
  // Whether the IRQ output (after OUT2) is high; with the CPU lock held.
  bool irq_output() const { return irq_out_; }

 private:
  static constexpr int kFifoSize = 16;
  static constexpr int kFifoMask = kFifoSize - 1;
  static_assert((kFifoSize & kFifoMask) == 0);
  static constexpr int kPrefetchSize = 256;

  // LineListener, from any thread: note and ask for service.
  void LineRxReady() override;
  void LineSignalsChanged(uint8_t deltas) override;
  void LineTxSpace() override;

  uint8_t InterruptId() const;
  void UpdateInterrupt();
  void SettleIrq();
  uint8_t ReadLineStatus();
  // THR writes in a row; Write and WriteString both come here.
  void WriteTransmit(const uint8_t* data, std::size_t n);
  void WriteFifoControl(uint8_t value);
  void WriteLineControl(uint8_t value);
  void WriteModemControl(uint8_t value);
  void WriteInterruptEnable(uint8_t value);
  uint8_t PopReceive();
  void PushReceive(uint8_t value, uint8_t errors);
  void ClearReceiveFifo();
  void FillReceive();
  bool FlushTransmit();
  void AppendPending(const uint8_t* data, std::size_t n);
  void EmptyTransmitFifo();
  // FCR's transmit reset: the FIFO, the batch not yet handed over, and what
  // the line still holds.
  void ClearTransmitFifo();
  // Empties it unless this section filled it for the program.
  bool TransmitFifoDue() const { return tx_fifo_ && tx_fifo_section_ != CurrentLockedSection(); }
  std::size_t PendingBytes() const { return tx_pending_.size() - tx_head_; }
  void TakeLineEvents();
  void RefreshModemStatus(uint8_t line_deltas);
  void ConfigureLineIfChanged();
  void SendControlLinesIfChanged();
  int ReceiveCapacity() const { return fifo_enabled_ ? kFifoSize : 1; }
  int64_t CharacterNanos() const;
  int32_t LineRate() const;

  const UartModelKind kind_;
  const uint8_t irq_;
  const uint32_t irq_source_;
  std::unique_ptr<HostLine> line_;

  // Register images and latches (CPU lock).
  uint8_t ier_ = 0;
  uint8_t lcr_ = 0x03;  // the BIOS left 2400 8N1
  uint8_t mcr_ = 0;
  uint8_t lsr_errors_ = 0;  // OE/PE/FE/BI and the FIFO error bit
  uint8_t msr_lines_ = 0;   // high nibble
  uint8_t msr_deltas_ = 0;  // low nibble
  uint8_t scratch_ = 0;
  uint8_t divisor_low_ = 48;
  uint8_t divisor_high_ = 0;
  uint32_t rate_latch_ = 0;  // 0: the divisor's rate
  bool fifo_enabled_ = false;
  int trigger_level_ = 1;
  bool thre_pending_ = false;  // the THRE interrupt condition
  bool irq_out_ = false;   // the output as the registers stand
  bool irq_sent_ = false;  // as the controller last heard it
  bool irq_rose_ = false;  // rose since then
  bool irq_stale_ = false;

  uint8_t rx_fifo_[kFifoSize] = {};
  int rx_head_ = 0;
  int rx_count_ = 0;

  // Received bytes already taken from the line, not yet in the FIFO.
  uint8_t prefetch_[kPrefetchSize] = {};
  int prefetch_pos_ = 0;
  int prefetch_len_ = 0;
  uint8_t prefetch_errors_ = 0;  // for the single byte of an error read
  bool rx_more_ = true;          // the line may hold more than we took

  // Transmitted bytes go to the line in runs: THR writes collect here (up to
  // kTxBatch, a deep transmit FIFO as far as the driver can tell) and are
  // handed over when the run is full, at the end of the locked section, on a
  // busy-wait, and before any change of the line's controls.
  static constexpr std::size_t kTxBatch = 256;
  std::vector<uint8_t> tx_pending_;
  std::size_t tx_head_ = 0;
  int64_t pending_stuck_since_ = 0;
  // A byte in THR the host could not take; after a character time of
  // polling it moves on past the batch limit, so a busy-wait on THRE/TEMT
  // with interrupts off ends even when the host queue stays full.
  bool thr_full_ = false;
  int tx_fifo_ = 0;  // THR writes since the transmit FIFO was last empty
  // The locked section in which the program (not an interrupt handler)
  // filled the empty FIFO; it empties only after that section. 0: whenever.
  uint64_t tx_fifo_section_ = 0;
  uint8_t thr_ = 0;
  int64_t thr_stuck_since_ = 0;
  int lsr_polls_ = 0;  // LSR reads in a row: more than one is a busy-wait
  // THR written since the line was last told the output run ended.
  bool tx_run_open_ = false;

  LineSettings configured_{};
  int sent_lines_ = -1;  // DTR | RTS << 1 last given to the line
  bool sent_break_ = false;

  // Line events, from any thread.
  static constexpr uint8_t kRxEvent = 0x01;
  static constexpr uint8_t kTxEvent = 0x02;
  static constexpr uint8_t kSignalEvent = 0x04;
  std::atomic<uint8_t> events_{0};
  std::atomic<uint8_t> line_deltas_{0};
};

}  // namespace talvern::platform
