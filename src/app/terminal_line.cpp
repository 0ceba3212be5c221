/*
 * Opens, closes and describes the terminal's single port through the opener and closer it was
 * given. The hardware flow option is stored here even while no port is open. CurrentSettings needs
 * an open port, so a caller that wants to reopen must take the settings before closing.
 */
#include "app/terminal_line.h"

namespace talvern {

bool TerminalLine::OpenTerminalPort(const TerminalPortSettings& s) {
  CloseTerminalPort();
  port_ = open_(s);
  if (port_ == nullptr) return false;
  SetHardwareFlow(s.HardwareFlowOption);
  SetSoftwareFlow(s.SoftwareFlowOption);
  return true;
}

void TerminalLine::CloseTerminalPort() {
  if (port_ == nullptr) return;
  CommPort* port = port_;
  // Cleared before close_ runs, so a call to PortOrNull meanwhile sees no port and a second close
  // does nothing.
  port_ = nullptr;
  close_(port);
}

void TerminalLine::SetHardwareFlow(uint16_t option) {
  HardwareFlowOption = option;
  if (port_ == nullptr) return;
  if (option == 0) {
    port_->DisableHardwareFlow();
    return;
  }
  const uint32_t size = port_->Record ? port_->Record->InSize : 0;
  // For a 4096-byte buffer the marks are 3276 and 819; size is 32 bits wide, so even 65535 * 8
  // does not overflow.
  const auto full_mark = static_cast<uint16_t>(size * 8 / 10);
  const auto resume_mark = static_cast<uint16_t>(size * 2 / 10);
  port_->EnableHardwareFlow(full_mark, resume_mark, static_cast<uint8_t>(option));
}

void TerminalLine::BufferSizes(uint16_t& in_size, uint16_t& out_size) const {
  in_size = port_ && port_->Record ? port_->Record->InSize : 0;
  out_size = port_ && port_->Record ? port_->Record->OutSize : 0;
}

void TerminalLine::FlowSettings(uint16_t& hardware, uint16_t& options, uint8_t& software) const {
  hardware = HardwareFlowOption;
  options = port_ && port_->Record ? port_->Record->Options : DefaultPortOptions;
  software = SoftwareFlowOption;
}

TerminalPortSettings TerminalLine::CurrentSettings() {
  TerminalPortSettings s;
  s.PortNumber = port_->PortNumber();
  port_->QueryLine(s.Baud, s.Parity, s.DataBits, s.StopBits, false);
  BufferSizes(s.InSize, s.OutSize);
  FlowSettings(s.HardwareFlowOption, s.PortOptions, s.SoftwareFlowOption);
  return s;
}

}  // namespace talvern
