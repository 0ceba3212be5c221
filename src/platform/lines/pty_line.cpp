// "pty": a new pseudo-terminal for another program to open. We hold the
// slave open ourselves, so the master never sees a hang-up when one peer
// closes and the next opens; the line therefore always has carrier.

#include <sys/ioctl.h>

#include "platform/lines/host_line_kinds.h"
#include "platform/lines/pseudo_terminal.h"
#include "platform/lines/pumped_line.h"

namespace talvern::platform {
namespace {

class PtyLine final : public PumpedLine {
 public:
  explicit PtyLine(const PseudoTerminal& pty)
      : PumpedLine("pty " + pty.slave_path, kNoModemLines | line_signal::kDcd), pty_(pty) {}
  ~PtyLine() override {
    StopPump();
    ClosePseudoTerminal(pty_);
  }

  bool Start(std::string& error) {
    pump_.Attach(pty_.master, pty_.master);
    return pump_.Start(error);
  }

  // Rate and framing belong to the program on the slave: nothing to do.

  // What the program on the slave has not read; our own hold on the slave
  // keeps it there between programs.
  std::optional<std::size_t> FarUnread() const override {
    int n = 0;
    if (ioctl(pty_.slave, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

 protected:
  // Cannot happen while we hold the slave; if it does, stop pretending.
  void PumpHangup() override { SetCarrier(false); }

 private:
  PseudoTerminal pty_;
};

}  // namespace

std::unique_ptr<HostLine> OpenPtyLine(std::string& error) {
  PseudoTerminal pty;
  if (!OpenPseudoTerminal(pty, error)) return nullptr;
  auto line = std::make_unique<PtyLine>(pty);
  if (!line->Start(error)) return nullptr;
  PostLineNotice("line " + line->Describe());
  return line;
}

}  // namespace talvern::platform
