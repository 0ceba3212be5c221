#include "platform/pc/uart16550.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/support/host_clock.h"
#include "platform/pc/cpu.h"
#include "platform/pc/pic8259.h"

namespace talvern::platform {
namespace {

constexpr int kTriggerLevels[4] = {1, 4, 8, 14};

uint8_t ParityFromLineControl(uint8_t lcr) {
  if (!(lcr & uart_lcr::kParityEnable)) return 0;
  switch ((lcr & uart_lcr::kParityBits) >> 3) {
    case 1: return 1;  // odd
    case 3: return 2;  // even
    case 5: return 3;  // mark
    default: return 4; // space
  }
}

}  // namespace

Uart16550::Uart16550(UartModelKind kind, uint8_t irq, std::unique_ptr<HostLine> line)
    : kind_(kind), irq_(irq), irq_source_(AllocateIrqSource()), line_(std::move(line)) {
  InterruptGuard guard;
  if (line_) {
    line_->SetListener(this);
    msr_lines_ = line_->Signals() & 0xF0;
  }
  configured_ = LineSettings{};
  configured_.baud = 0;  // forces the first Configure
  ConfigureLineIfChanged();
  SendControlLinesIfChanged();
  thre_pending_ = false;
  RegisterServicedDevice(this);
  FillReceive();
  UpdateInterrupt();
  if (irq_stale_) SettleIrq();
}

Uart16550::~Uart16550() {
  {
    InterruptGuard guard;
    FlushTransmit();
    UnregisterServicedDevice(this);
    if (irq_sent_ && irq_ <= 15) SetIrqLevel(irq_, irq_source_, false);
  }
  // The line goes while this object is whole: its threads may still be
  // calling the listener until it has stopped them.
  if (line_) {
    line_->SetListener(nullptr);
    line_.reset();
  }
}

uint8_t Uart16550::Read(uint16_t offset) {
  // Every access sees what the line has delivered so far.
  if (events_.load(std::memory_order_relaxed)) TakeLineEvents();
  if (TransmitFifoDue()) EmptyTransmitFifo();  // also for the registers that return early
  if (offset != uart_reg::kLineStatus) lsr_polls_ = 0;
  if (lcr_ == kRateLatchAccess && offset >= kRateLatchOffset) {
    return static_cast<uint8_t>(rate_latch_ >> (8 * (offset - kRateLatchOffset)));
  }
  uint8_t value = 0xFF;
  switch (offset) {
    case uart_reg::kData:
      if (lcr_ & uart_lcr::kDlab) return divisor_low_;
      value = PopReceive();
      break;
    case uart_reg::kInterruptEnable:
      if (lcr_ & uart_lcr::kDlab) return divisor_high_;
      return ier_;  // bits 4-7 read 0
    case uart_reg::kInterruptId: {
      const uint8_t id = InterruptId();
      // Reading IIR acknowledges THRE only when THRE is what it reports.
      if (id == uart_iir::kTransmitEmpty) thre_pending_ = false;
      value = id;
      if (fifo_enabled_) value |= kind_ == UartModelKind::k16550A ? uart_iir::kFifoUsable : uart_iir::kFifoUnusable;
      break;
    }
    case uart_reg::kLineControl:
      return lcr_;
    case uart_reg::kModemControl:
      return mcr_;  // bits 5-7 read 0
    case uart_reg::kLineStatus:
      value = ReadLineStatus();
      break;
    case uart_reg::kModemStatus:
      // Reading MSR clears the deltas.
      value = msr_lines_ | msr_deltas_;
      msr_deltas_ = 0;
      break;
    case uart_reg::kScratch:
      return kind_ == UartModelKind::k8250B ? 0xFF : scratch_;
    default:
      return 0xFF;
  }
  UpdateInterrupt();
  return value;
}

void Uart16550::Write(uint16_t offset, uint8_t value) {
  if (events_.load(std::memory_order_relaxed)) TakeLineEvents();
  if (offset != uart_reg::kData && TransmitFifoDue()) EmptyTransmitFifo();
  lsr_polls_ = 0;
  if (lcr_ == kRateLatchAccess && offset >= kRateLatchOffset) {
    const int shift = 8 * (offset - kRateLatchOffset);
    rate_latch_ = (rate_latch_ & ~(uint32_t{0xFF} << shift)) | (uint32_t{value} << shift);
    return;
  }
  switch (offset) {
    case uart_reg::kData:
      if (lcr_ & uart_lcr::kDlab) {
        divisor_low_ = value;
        rate_latch_ = 0;
        return;  // takes effect when DLAB goes back to 0
      }
      WriteTransmit(&value, 1);
      break;
    case uart_reg::kInterruptEnable:
      if (lcr_ & uart_lcr::kDlab) {
        divisor_high_ = value;
        rate_latch_ = 0;
        return;
      }
      WriteInterruptEnable(value);
      break;
    case uart_reg::kInterruptId:
      WriteFifoControl(value);
      break;
    case uart_reg::kLineControl:
      WriteLineControl(value);
      break;
    case uart_reg::kModemControl:
      WriteModemControl(value);
      break;
    case uart_reg::kScratch:
      scratch_ = value;
      return;
    default:
      return;  // LSR and MSR are read-only
  }
  UpdateInterrupt();
}

void Uart16550::WriteString(uint16_t offset, const uint8_t* data, std::size_t n) {
  if (offset != uart_reg::kData || (lcr_ & uart_lcr::kDlab)) {
    for (std::size_t i = 0; i < n; ++i) Write(offset, data[i]);
    return;
  }
  if (n == 0) return;
  // Nothing else runs between the writes, so what Write looks at first
  // holds for all of them.
  if (events_.load(std::memory_order_relaxed)) TakeLineEvents();
  lsr_polls_ = 0;
  WriteTransmit(data, n);
  UpdateInterrupt();
}

void Uart16550::ReadString(uint16_t offset, uint8_t* data, std::size_t n) {
  if (offset != uart_reg::kData || (lcr_ & uart_lcr::kDlab)) {
    for (std::size_t i = 0; i < n; ++i) data[i] = Read(offset);
    return;
  }
  if (n == 0) return;
  // What Read looks at first holds for all of them, as for WriteString.
  if (events_.load(std::memory_order_relaxed)) TakeLineEvents();
  if (TransmitFifoDue()) EmptyTransmitFifo();
  lsr_polls_ = 0;
  std::size_t i = 0;
  while (i < n) {
    if (rx_count_ == 0) {
      FillReceive();
      if (rx_count_ == 0) break;
    }
    // The FIFO in up to two pieces, as PopReceive takes them one by one.
    const int take = static_cast<int>(std::min<std::size_t>(n - i, static_cast<std::size_t>(rx_count_)));
    const int first = std::min(take, kFifoSize - rx_head_);
    std::memcpy(data + i, rx_fifo_ + rx_head_, static_cast<std::size_t>(first));
    std::memcpy(data + i + first, rx_fifo_, static_cast<std::size_t>(take - first));
    rx_head_ = (rx_head_ + take) & kFifoMask;
    rx_count_ -= take;
    i += static_cast<std::size_t>(take);
  }
  // Reads past the FIFO's end see the stale RBR.
  for (; i < n; ++i) data[i] = rx_fifo_[(rx_head_ - 1) & kFifoMask];
  if (rx_count_ == 0) FillReceive();
  UpdateInterrupt();
}

// Priorities: line status > received data / timeout > THRE > modem status.
[[gnu::always_inline]] inline uint8_t Uart16550::InterruptId() const {
  if ((ier_ & uart_ier::kLineStatus) && (lsr_errors_ & uart_lsr::kErrors)) return uart_iir::kLineStatus;
  if ((ier_ & uart_ier::kReceivedData) && rx_count_ > 0) {
    // Below the trigger level the line has nothing more for now, so the
    // character time-out is what a real part would report next.
    if (fifo_enabled_ && rx_count_ < trigger_level_) return uart_iir::kCharTimeout;
    return uart_iir::kReceivedData;
  }
  if ((ier_ & uart_ier::kTransmitEmpty) && thre_pending_) return uart_iir::kTransmitEmpty;
  if ((ier_ & uart_ier::kModemStatus) && (msr_deltas_ & uart_msr::kDeltas)) return uart_iir::kModemStatus;
  return uart_iir::kNonePending;
}

// The one place the IRQ output is computed. The PIC latches rising edges, so
// a condition that stays pending raises nothing new until the output drops.
// Runs after every register access, so the common no-change case is inline;
// the controller hears the result once per burst (SettleIrq).
[[gnu::always_inline]] inline void Uart16550::UpdateInterrupt() {
  const bool out = (mcr_ & uart_mcr::kOut2) && InterruptId() != uart_iir::kNonePending;
  if (out == irq_out_) return;
  irq_out_ = out;
  if (out) irq_rose_ = true;
  if (!irq_stale_) {
    irq_stale_ = true;
    // The end of this section settles it, before any interrupt is taken.
    RequestInterruptService();
  }
}

// What the controller would have seen access by access: a rise inside the
// burst is an edge even where the line was high before it (the driver's IER
// 0-then-old toggle) or low again after it.
void Uart16550::SettleIrq() {
  irq_stale_ = false;
  if (irq_ > 15) return;
  if (irq_rose_) {
    irq_rose_ = false;
    if (irq_sent_) SetIrqLevel(irq_, irq_source_, false);
    SetIrqLevel(irq_, irq_source_, true);
    irq_sent_ = true;
  }
  if (irq_sent_ != irq_out_) {
    SetIrqLevel(irq_, irq_source_, irq_out_);
    irq_sent_ = irq_out_;
  }
}

uint8_t Uart16550::ReadLineStatus() {
  if (rx_count_ == 0) FillReceive();
  ++lsr_polls_;
  const bool polling = lsr_polls_ > 1;
  if (polling && PendingBytes() > 0) FlushTransmit();
  if (thr_full_ && !FlushTransmit()) {
    // The host queue is full. A driver spinning on THRE with interrupts off
    // must get it within a character time: the byte moves on regardless.
    const int64_t now = MonotonicNanoseconds();
    if (thr_stuck_since_ == 0) {
      thr_stuck_since_ = now;
    } else if (now - thr_stuck_since_ >= CharacterNanos()) {
      AppendPending(&thr_, 1);
      thr_full_ = false;
      thre_pending_ = true;
    }
  }
  uint8_t value = lsr_errors_;
  if (rx_count_ > 0) value |= uart_lsr::kDataReady;
  if (!thr_full_) {
    value |= uart_lsr::kThrEmpty;
    bool empty = PendingBytes() == 0;
    if (!empty && polling) {
      // Same bound for a wait on TEMT: what the host has not taken yet
      // counts as shifted out after a character time.
      const int64_t now = MonotonicNanoseconds();
      if (pending_stuck_since_ == 0) {
        pending_stuck_since_ = now;
      } else {
        empty = now - pending_stuck_since_ >= CharacterNanos();
      }
    }
    if (empty) value |= uart_lsr::kTransmitterEmpty;
  }
  // Reading LSR clears OE/PE/FE/BI.
  lsr_errors_ = 0;
  return value;
}

void Uart16550::WriteTransmit(const uint8_t* data, std::size_t n) {
  const bool fifo = fifo_enabled_ && kind_ == UartModelKind::k16550A;
  for (std::size_t i = 0; i < n;) {
    // Writing THR clears THRE and TEMT, and the THRE interrupt.
    thre_pending_ = false;
    tx_run_open_ = true;
    if (mcr_ & uart_mcr::kLoop) {
      PushReceive(data[i++], 0);
      thre_pending_ = true;
      continue;
    }
    if (thr_full_) {
      thr_ = data[n - 1];  // each write overwrites it, as on the real part
      return;
    }
    if (!line_) {
      thre_pending_ = true;
      return;
    }
    if (PendingBytes() >= kTxBatch) FlushTransmit();
    // With the 16550A's FIFO on, a burst of up to 16 writes always fits; so
    // does anything while the run has room.
    std::size_t k = 0;
    if (fifo && tx_fifo_ < kFifoSize) {
      k = std::min(n - i, static_cast<std::size_t>(kFifoSize - tx_fifo_));
    } else if (PendingBytes() < kTxBatch) {
      k = 1;
    }
    if (k == 0) {
      thr_ = data[i++];
      thr_full_ = true;
      thr_stuck_since_ = 0;
      continue;
    }
    AppendPending(data + i, k);
    i += k;
    if (fifo) {
      // THRE means "FIFO empty": it comes back when the burst ends. One the
      // program starts (an idle transmitter's first byte) lasts beyond its
      // section, as a real FIFO takes a while to shift out: until the
      // program next waits or anything else touches the UART, or a moment
      // later. Otherwise a driver handed a byte at a time would take an
      // interrupt for every byte.
      if (tx_fifo_ == 0) {
        tx_fifo_section_ = InInterruptHandler() ? 0 : CurrentLockedSection();
        if (tx_fifo_section_ != 0) {
          RequestWaitNotice();
          RequestLaterService();
        }
        RequestInterruptService();
      }
      tx_fifo_ += static_cast<int>(k);
    } else {
      // Room in the run: the holding register is empty again at once.
      thre_pending_ = true;
    }
    if (PendingBytes() >= kTxBatch) FlushTransmit();
  }
}

// The bytes written in a burst have gone: any other access, or the end of
// the locked section, finds the transmit FIFO empty, and THRE may be raised.
void Uart16550::EmptyTransmitFifo() {
  // Only as fast as the line takes what went before: while it refuses a
  // run's worth, THRE waits for its room, or a program would pile all it
  // has up here.
  if (line_ && PendingBytes() >= kTxBatch && !(mcr_ & uart_mcr::kLoop)) {
    tx_fifo_section_ = 0;
    return;
  }
  tx_fifo_ = 0;
  tx_fifo_section_ = 0;
  if (!thr_full_) thre_pending_ = true;
  UpdateInterrupt();
}

void Uart16550::AppendPending(const uint8_t* data, std::size_t n) {
  // The end of this locked section hands the run over (ServiceLine).
  if (PendingBytes() == 0) RequestInterruptService();
  tx_pending_.insert(tx_pending_.end(), data, data + n);
}

// Hands the run and THR to the line; true when THR is empty afterwards.
bool Uart16550::FlushTransmit() {
  if (!line_) {
    tx_pending_.clear();
    tx_head_ = 0;
    if (thr_full_) {
      thr_full_ = false;
      thre_pending_ = true;
    }
    return true;
  }
  if (PendingBytes() > 0) {
    // The run's end reaches the line at the program's next wait.
    const std::size_t taken = line_->WriteInRun(tx_pending_.data() + tx_head_, PendingBytes());
    tx_head_ += taken;
    if (tx_head_ == tx_pending_.size()) {
      tx_pending_.clear();
      tx_head_ = 0;
    } else if (tx_head_ >= kTxBatch && 2 * tx_head_ >= tx_pending_.size()) {
      // Only once the sent part is at least half: while the line is slower
      // than the driver the run grows, and moving all of it down at every
      // flush would copy it again and again.
      tx_pending_.erase(tx_pending_.begin(), tx_pending_.begin() + static_cast<std::ptrdiff_t>(tx_head_));
      tx_head_ = 0;
    }
    if (taken > 0) pending_stuck_since_ = 0;
  }
  if (thr_full_ && PendingBytes() < kTxBatch) {
    AppendPending(&thr_, 1);
    thr_full_ = false;
    thre_pending_ = true;
  }
  return !thr_full_;
}

void Uart16550::WriteInterruptEnable(uint8_t value) {
  const uint8_t old = ier_;
  ier_ = value & uart_ier::kImplemented;
  // Enabling THRE with the holding register empty raises it at once; with the
  // driver's IER 0-then-old toggle this re-raises the edge of anything still
  // pending, which the edge-triggered PIC needs.
  if ((ier_ & uart_ier::kTransmitEmpty) && !(old & uart_ier::kTransmitEmpty) && !thr_full_ && tx_fifo_ == 0) {
    thre_pending_ = true;
  }
  // The driver has sent all it had. The run ends when the program also waits
  // (it may be about to write the rest of a block), or a moment later if it
  // does not: ProgramWaits.
  if (tx_run_open_ && !(ier_ & uart_ier::kTransmitEmpty)) {
    RequestWaitNotice();
    RequestLaterService();
  }
}

void Uart16550::WriteFifoControl(uint8_t value) {
  if (kind_ != UartModelKind::k16550 && kind_ != UartModelKind::k16550A) return;  // no FCR
  const bool enable = (value & uart_fcr::kEnable) != 0;
  if (enable != fifo_enabled_) {
    // Switching the FIFO on or off empties it.
    fifo_enabled_ = enable;
    ClearReceiveFifo();
  }
  if (!enable) return;
  if (value & uart_fcr::kClearReceive) ClearReceiveFifo();
  if (value & uart_fcr::kClearTransmit) ClearTransmitFifo();
  trigger_level_ = kTriggerLevels[value >> uart_fcr::kTriggerShift];
  FillReceive();
}

void Uart16550::WriteLineControl(uint8_t value) {
  lcr_ = value;
  // Rate and framing reach the line only with DLAB back at 0: the driver
  // sets DLAB just to reach the divisor latch.
  if (!(lcr_ & uart_lcr::kDlab)) ConfigureLineIfChanged();
  const bool brk = (lcr_ & uart_lcr::kBreak) != 0;
  if (brk != sent_break_ && !(mcr_ & uart_mcr::kLoop)) {
    FlushTransmit();  // the bytes before the break go first
    sent_break_ = brk;
    if (line_) line_->SetBreak(brk);
  }
}

void Uart16550::WriteModemControl(uint8_t value) {
  const uint8_t old = mcr_;
  mcr_ = value & uart_mcr::kImplemented;
  SendControlLinesIfChanged();
  if ((old ^ mcr_) & uart_mcr::kLoop) {
    // Loop mode disconnects the line; leaving it lets the line's bytes in.
    rx_more_ = true;
  }
  if (mcr_ & uart_mcr::kLoop) {
    RefreshModemStatus(0);
  } else if ((old & uart_mcr::kLoop) || ((mcr_ & ~old) & uart_mcr::kRts)) {
    if (old & uart_mcr::kLoop) RefreshModemStatus(0);
    // RTS back at its flowing level: the far end resumes sending.
    FillReceive();
  }
}

void Uart16550::SendControlLinesIfChanged() {
  // In loop mode the line sees DTR and RTS inactive.
  const uint8_t outputs = (mcr_ & uart_mcr::kLoop) ? 0 : (mcr_ & (uart_mcr::kDtr | uart_mcr::kRts));
  if (outputs == sent_lines_) return;
  FlushTransmit();
  sent_lines_ = outputs;
  if (line_) line_->SetControlLines(outputs & uart_mcr::kDtr, outputs & uart_mcr::kRts);
}

void Uart16550::ConfigureLineIfChanged() {
  LineSettings settings;
  settings.baud = LineRate();
  settings.data_bits = static_cast<uint8_t>((lcr_ & uart_lcr::kWordLength) + 5);
  settings.parity = ParityFromLineControl(lcr_);
  settings.stop_bits = (lcr_ & uart_lcr::kTwoStopBits) ? 2 : 1;
  if (settings.baud == configured_.baud && settings.data_bits == configured_.data_bits &&
      settings.parity == configured_.parity && settings.stop_bits == configured_.stop_bits) {
    return;
  }
  FlushTransmit();  // sent at the old rate
  configured_ = settings;
  if (line_) line_->Configure(settings);
}

int32_t Uart16550::LineRate() const {
  if (rate_latch_ != 0) return static_cast<int32_t>(rate_latch_ & 0x7FFFFFFF);
  const uint16_t divisor = static_cast<uint16_t>(divisor_low_ | (divisor_high_ << 8));
  return kUartClockBaud / (divisor == 0 ? 1 : divisor);
}

int64_t Uart16550::CharacterNanos() const {
  const int64_t bits = 1 + configured_.data_bits + (configured_.parity ? 1 : 0) + configured_.stop_bits;
  return bits * 1'000'000'000 / std::max<int64_t>(LineRate(), 1);
}

uint8_t Uart16550::PopReceive() {
  if (rx_count_ == 0) {
    FillReceive();
    if (rx_count_ == 0) return rx_fifo_[(rx_head_ - 1) & kFifoMask];  // stale RBR
  }
  const uint8_t value = rx_fifo_[rx_head_];
  rx_head_ = (rx_head_ + 1) & kFifoMask;
  --rx_count_;
  // Refilled as the driver reads, so data-ready clears only when the line
  // has nothing more.
  if (rx_count_ == 0) FillReceive();
  return value;
}

void Uart16550::PushReceive(uint8_t value, uint8_t errors) {
  if (rx_count_ >= ReceiveCapacity()) {
    lsr_errors_ |= uart_lsr::kOverrun;
    return;
  }
  rx_fifo_[(rx_head_ + rx_count_) & kFifoMask] = value;
  ++rx_count_;
  if (errors) {
    lsr_errors_ |= errors & uart_lsr::kErrors;
    if (fifo_enabled_) lsr_errors_ |= uart_lsr::kFifoError;
  }
}

void Uart16550::ClearTransmitFifo() {
  tx_pending_.clear();
  tx_head_ = 0;
  pending_stuck_since_ = 0;
  thr_full_ = false;
  // Past the FIFO the bytes stand for what is still on its way down the
  // wire: the line drops what it holds as well.
  if (line_) line_->DiscardOutput();
  EmptyTransmitFifo();
}

void Uart16550::ClearReceiveFifo() {
  rx_head_ = 0;
  rx_count_ = 0;
}

void Uart16550::FillReceive() {
  if (events_.load(std::memory_order_relaxed) & kRxEvent) {
    events_.fetch_and(static_cast<uint8_t>(~kRxEvent), std::memory_order_acq_rel);
    rx_more_ = true;
  }
  if (!line_ || (mcr_ & uart_mcr::kLoop)) return;
  // A far end with flow control stops while our RTS is low.
  if (!(mcr_ & uart_mcr::kRts)) return;
  const int capacity = ReceiveCapacity();
  while (rx_count_ < capacity) {
    if (prefetch_pos_ == prefetch_len_) {
      if (!rx_more_) return;
      uint8_t errors = 0;
      const std::size_t n = line_->Read(prefetch_, kPrefetchSize, errors);
      if (n == 0) {
        rx_more_ = false;
        return;
      }
      prefetch_pos_ = 0;
      prefetch_len_ = static_cast<int>(n);
      prefetch_errors_ = errors;
    }
    if (prefetch_pos_ == 0 && prefetch_errors_) {
      // A byte with errors always comes alone.
      PushReceive(prefetch_[prefetch_pos_++], prefetch_errors_);
      continue;
    }
    // Clean bytes go in as one copy (two where the ring wraps).
    const int n = std::min(capacity - rx_count_, prefetch_len_ - prefetch_pos_);
    const int at = (rx_head_ + rx_count_) & kFifoMask;
    const int first = std::min(n, kFifoSize - at);
    std::memcpy(rx_fifo_ + at, prefetch_ + prefetch_pos_, static_cast<std::size_t>(first));
    std::memcpy(rx_fifo_, prefetch_ + prefetch_pos_ + first, static_cast<std::size_t>(n - first));
    rx_count_ += n;
    prefetch_pos_ += n;
  }
}

void Uart16550::RefreshModemStatus(uint8_t line_deltas) {
  uint8_t lines;
  if (mcr_ & uart_mcr::kLoop) {
    // Loop mode: CTS = RTS, DSR = DTR, RI = OUT1, DCD = OUT2.
    lines = static_cast<uint8_t>(((mcr_ & uart_mcr::kRts) ? uart_msr::kCts : 0) |
                                 ((mcr_ & uart_mcr::kDtr) ? uart_msr::kDsr : 0) |
                                 ((mcr_ & uart_mcr::kOut1) ? uart_msr::kRi : 0) |
                                 ((mcr_ & uart_mcr::kOut2) ? uart_msr::kDcd : 0));
    line_deltas = 0;
  } else {
    lines = line_ ? (line_->Signals() & 0xF0) : 0;
  }
  const uint8_t changed = lines ^ msr_lines_;
  uint8_t deltas = line_deltas & uart_msr::kDeltas;
  if (changed & uart_msr::kCts) deltas |= uart_msr::kDeltaCts;
  if (changed & uart_msr::kDsr) deltas |= uart_msr::kDeltaDsr;
  if (changed & uart_msr::kDcd) deltas |= uart_msr::kDeltaDcd;
  // RI counts only on its trailing edge.
  if ((msr_lines_ & uart_msr::kRi) && !(lines & uart_msr::kRi)) deltas |= uart_msr::kTrailingRi;
  msr_lines_ = lines;
  msr_deltas_ |= deltas;
}

void Uart16550::TakeLineEvents() {
  const uint8_t events = events_.exchange(0, std::memory_order_acq_rel);
  if (events == 0) return;
  if (events & kSignalEvent) RefreshModemStatus(line_deltas_.exchange(0, std::memory_order_acq_rel));
  if (events & kTxEvent) {
    FlushTransmit();
    if (TransmitFifoDue()) EmptyTransmitFifo();
  }
  if (events & kRxEvent) rx_more_ = true;
  if (rx_count_ < ReceiveCapacity()) FillReceive();
  UpdateInterrupt();
}

void Uart16550::ServiceLine() {
  if (TransmitFifoDue()) EmptyTransmitFifo();
  TakeLineEvents();
  if (PendingBytes() > 0 || thr_full_) {
    FlushTransmit();
    if (TransmitFifoDue()) EmptyTransmitFifo();
    UpdateInterrupt();
  }
  if (irq_stale_) SettleIrq();
}

void Uart16550::ProgramWaits() {
  if (tx_fifo_) {
    // Its interrupt is served as this notice ends; the driver's end of
    // output then asks for another.
    EmptyTransmitFifo();
  }
  if (tx_run_open_ && !(ier_ & uart_ier::kTransmitEmpty) && PendingBytes() == 0 && !thr_full_) {
    tx_run_open_ = false;
    if (line_) line_->EndOutputRun();
  }
}

void Uart16550::LineRxReady() {
  if (events_.load(std::memory_order_relaxed) & kRxEvent) return;
  events_.fetch_or(kRxEvent, std::memory_order_acq_rel);
  RequestInterruptService();
}

void Uart16550::LineSignalsChanged(uint8_t deltas) {
  line_deltas_.fetch_or(deltas, std::memory_order_acq_rel);
  events_.fetch_or(kSignalEvent, std::memory_order_acq_rel);
  RequestInterruptService();
}

void Uart16550::LineTxSpace() {
  events_.fetch_or(kTxEvent, std::memory_order_acq_rel);
  RequestInterruptService();
}

}  // namespace talvern::platform
