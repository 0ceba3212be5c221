/*
 * Gives each COM port an address range and opens its host line only when the port is first used. A
 * ComPort placeholder is mapped at the addresses first; touching it opens the named line, builds a
 * UART around it and maps the UART in its place, so later accesses go straight there. A failed
 * opening leaves the range unmapped. Resetting a port puts the placeholder back. Port state
 * changes under the CPU lock, while a replaced UART is handed out to be destroyed after the lock
 * is released.
 */
#include "platform/pc/pc_serial_ports.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/pc/cpu.h"
#include "platform/pc/io_bus.h"
#include "platform/lines/host_line.h"

namespace talvern::platform {
namespace {

// Indexed by port number from 0, so index 2 is COM3 at 0x3220 on IRQ 4.
constexpr std::array<ComPortAddress, kComPortCount> kPlacements = {{
    {0x3F8, 4}, {0x2F8, 3}, {0x3220, 4}, {0x3228, 3},
    {0x4220, 3}, {0x4228, 3}, {0x5220, 3}, {0x5228, 3},
}};

std::unique_ptr<HostLine> OpenBuiltinLine(std::string_view name, std::string& error) {
  return OpenHostLine(name, error);
}

std::atomic<HostLineOpener> opener{OpenBuiltinLine};

// Port 0 reads TALVERN_COM1; an unset or empty variable gives "modem".
std::string DefaultLineName(int port) {
  const std::string variable = "TALVERN_COM" + std::to_string(port + 1);
  const char* value = std::getenv(variable.c_str());
  return value && *value ? value : "modem";
}

enum class PortState { kUnopened, kOpen, kFailed };

// Stands at an unopened port's addresses and opens the line on first touch.
// All fields are guarded by the CPU lock.
class ComPort final : public IoDevice {
 public:
  void Init(int number) {
    number_ = number;
    name_ = DefaultLineName(number);
  }

  // Opens the line without holding the CPU lock itself, since opening may be slow. The name is
  // copied under the lock first, and state and name are checked again afterwards.
  void PrepareAccess() override {
    std::string name;
    {
      InterruptGuard guard;
      if (state_ != PortState::kUnopened) return;
      name = name_;
    }
    std::string error;
    std::unique_ptr<HostLine> line = opener.load()(name, error);
    // Declared outside the locked block so that a line that is not needed is closed after the lock
    // is released.
    std::unique_ptr<HostLine> unused;
    {
      InterruptGuard guard;
      // The name matters as well as the state: if SetComLine changed it during the opening, the
      // port is still unopened but this line is the wrong one. The access that follows then opens
      // the new name through OpenLocked.
      if (state_ != PortState::kUnopened || name != name_) {
        unused = std::move(line);  // someone else got there first
      } else {
        Install(std::move(line), error);
      }
    }
  }

  // A first access from inside a disabled section opens the line there.
  uint8_t Read(uint16_t offset) override {
    if (state_ == PortState::kUnopened) OpenLocked();
    return uart_ ? uart_->Read(offset) : 0xFF;
  }

  void Write(uint16_t offset, uint8_t value) override {
    if (state_ == PortState::kUnopened) OpenLocked();
    if (uart_) uart_->Write(offset, value);
  }

  // With the CPU lock held; returns the old UART for destruction outside it.
  std::unique_ptr<Uart16550> Install(std::unique_ptr<HostLine> line, const std::string& error) {
    std::unique_ptr<Uart16550> old = std::move(uart_);
    const ComPortAddress where = kPlacements[number_];
    if (line) {
      uart_ = std::make_unique<Uart16550>(kind_, where.irq, std::move(line));
      state_ = PortState::kOpen;
      error_.clear();
      // From here on the bus reaches the UART directly and the placeholder sees no new lookups.
      MapIoPorts(where.base, uart_reg::kCount, uart_.get());
    } else {
      // A failed port is not tried again on later accesses; it takes a Reset or a newly attached
      // line to leave this state.
      state_ = PortState::kFailed;
      error_ = error;
      MapIoPorts(where.base, uart_reg::kCount, nullptr);
    }
    return old;
  }

  // Call with the CPU lock held. The UART kind is kept, so the next opening uses it again.
  std::unique_ptr<Uart16550> Reset(std::string name) {
    std::unique_ptr<Uart16550> old = std::move(uart_);
    name_ = std::move(name);
    state_ = PortState::kUnopened;
    error_.clear();
    MapIoPorts(kPlacements[number_].base, uart_reg::kCount, this);
    return old;
  }

  PortState state_ = PortState::kUnopened;
  std::string name_;
  std::string error_;
  UartModelKind kind_ = UartModelKind::k16550A;
  std::unique_ptr<Uart16550> uart_;

 private:
  void OpenLocked() {
    std::string error;
    std::unique_ptr<HostLine> line = opener.load()(name_, error);
    std::unique_ptr<Uart16550> old = Install(std::move(line), error);
    (void)old;  // an unopened port has no UART
  }

  int number_ = 0;
};

std::array<ComPort, kComPortCount>& Ports() {
  // Never destroyed, because the port table holds plain pointers to these objects.
  static auto* ports = [] {
    auto* created = new std::array<ComPort, kComPortCount>;
    for (int i = 0; i < kComPortCount; ++i) (*created)[i].Init(i);
    return created;
  }();
  return *ports;
}

bool ValidPort(int port) { return port >= 0 && port < kComPortCount; }

std::once_flag installed_once;

const bool installed_at_startup = (InstallComPorts(), true);

}  // namespace

ComPortAddress ComPortPlacement(int port) {
  return ValidPort(port) ? kPlacements[port] : ComPortAddress{0, 0};
}

void InstallComPorts() {
  // Runs once only: mapping the placeholders again would cover UARTs installed since. The other
  // functions call this first because they may run before this file's static initialization.
  std::call_once(installed_once, [] {
    auto& ports = Ports();
    for (int i = 0; i < kComPortCount; ++i) MapIoPorts(kPlacements[i].base, uart_reg::kCount, &ports[i]);
  });
}

void SetComLine(int port, std::string line_name) {
  if (!ValidPort(port)) return;
  InstallComPorts();
  std::unique_ptr<Uart16550> old;
  {
    InterruptGuard guard;
    old = Ports()[port].Reset(std::move(line_name));
  }
}

std::string ComLineName(int port) {
  if (!ValidPort(port)) return {};
  InterruptGuard guard;
  return Ports()[port].name_;
}

void AttachComLine(int port, std::unique_ptr<HostLine> line, UartModelKind kind) {
  if (!ValidPort(port)) return;
  InstallComPorts();
  std::unique_ptr<Uart16550> old;
  {
    InterruptGuard guard;
    ComPort& com = Ports()[port];
    com.kind_ = kind;
    // A null line is accepted and leaves the port failed, with this text as its error.
    const std::string error = line ? "" : "No line attached";
    old = com.Install(std::move(line), error);
  }
}

bool OpenComLine(int port) {
  if (!ValidPort(port)) return false;
  InstallComPorts();
  ComPort& com = Ports()[port];
  com.PrepareAccess();
  InterruptGuard guard;
  // PrepareAccess reports nothing, so the result is read from the state. A port that failed
  // earlier gives false without another attempt.
  return com.state_ == PortState::kOpen;
}

std::string ComLineError(int port) {
  if (!ValidPort(port)) return "No such port";
  InterruptGuard guard;
  return Ports()[port].error_;
}

void SetComUartKind(int port, UartModelKind kind) {
  if (!ValidPort(port)) return;
  InterruptGuard guard;
  // Takes effect when the next UART is built; one already open keeps its kind.
  Ports()[port].kind_ = kind;
}

// Null until the line has been opened. The port keeps ownership, so the pointer is good only until
// the line is next set, attached or reset.
Uart16550* ComUart(int port) {
  if (!ValidPort(port)) return nullptr;
  InterruptGuard guard;
  return Ports()[port].uart_.get();
}

HostLine* ComHostLine(int port) {
  Uart16550* uart = ComUart(port);
  return uart ? uart->line() : nullptr;
}

void ResetComPorts() {
  InstallComPorts();
  for (int i = 0; i < kComPortCount; ++i) {
    std::unique_ptr<Uart16550> old;
    // Declared after the old UART and so destroyed before it: the lock is released first in each
    // round.
    InterruptGuard guard;
    Ports()[i].kind_ = UartModelKind::k16550A;
    old = Ports()[i].Reset(DefaultLineName(i));
  }
}

// Null restores the built-in opener. Lines already open are not affected.
void SetHostLineOpener(HostLineOpener new_opener) { opener.store(new_opener ? new_opener : OpenBuiltinLine); }

}  // namespace talvern::platform
