/*
 * Brings the terminal up, runs its loop and takes it down again, all on the one TerminalApp passed
 * in. Start-up settles the line, emulation and rate before the port opens, because the open uses
 * them; the hooks, the FIFO, flow control and the modem follow, since they work on the open port.
 * Shutdown lets go of the modem before the port. A failed step goes to FatalExit, so the steps
 * after it may count on those before.
 */
#include "app/startup.h"

#include <new>
#include <optional>

#include "app/app_screen.h"
#include "app/command_line.h"
#include "app/config_commands.h"
#include "app/directory_command.h"
#include "app/message_row.h"
#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/terminal_app.h"
#include "app/terminal_loop.h"
#include "app/text_format.h"
#include "app/transfer_commands.h"
#include "emulation/screen_ansi.h"
#include "serial/uart_driver.h"

namespace talvern {
namespace {

constexpr const char* kKeyLine = "F1-Help F2-Params F3-Dial F4-Capture F5-Options F6-Hang up PgUp-Upl PgDn-Down";
constexpr uint16_t kForcedHardwareFlow = hw_flow::kRxFlowByRts | hw_flow::kTxFlowByCts;

}  // namespace

void StartTerminal(TerminalApp& app) {
  // App() dereferences the pointer set here, and InstallPortHooks below goes through App(), so
  // this has to come first.
  SetApp(&app);
  AnsiReset();

  ColourScheme = app_screen::IsVga();
  app_screen::WholeScreenWindow();
  app_screen::SetTextAttr(NormalAttr);
  ResetPopupStack();
  app_screen::ClearWindow();
  const int rows = app_screen::ScreenRows();
  StatusRow = static_cast<uint8_t>(rows - 1);
  MessageRow = static_cast<uint8_t>(rows - 2);
  app_screen::WriteAt(1, 1, Centre(kBanner, 80), BannerAttr);
  app_screen::WriteAt(1, rows, Centre(kKeyLine, 80), BannerAttr);
  ClearMessage();
  app_screen::GotoXY(1, 2);

  const StartupConfig config = LoadStartupConfig(app.ConfigFileName);
  // An entry's line goes behind the port before it first opens.
  DiallingDirectory directory;
  // Stays empty when no entry was asked for, the directory file does not load or the name is not
  // in it; start-up then goes on without a call.
  std::optional<std::size_t> entry;
  const std::string directory_path = DirectoryFilePath();
  if (!app.StartEntry.empty()) {
    std::vector<DirectoryProblem> problems;
    std::string error;
    if (LoadDirectoryFile(directory_path, directory, problems, error)) entry = directory.Find(app.StartEntry);
  }
  const bool entry_is_line = entry && DirectoryTargetIsLine(directory.Entry(*entry).target);
  // main has set the --com lines by now, so for the configured port the entry's target is set
  // last.
  if (entry_is_line && app.SetComLine) app.SetComLine(config.port.PortNumber, directory.Entry(*entry).target);
  if (entry) ApplyDirectoryEmulation(directory.Entry(*entry));

  if (!app.Capture.Create(CaptureBuffer::kDefaultCapacity)) FatalExit("Insufficient memory for Capture buffer");

  TerminalPortSettings port_settings = config.port;
  // Before the line opens: an exec: child is told the emulation's TERM.
  EmulationKind emulation = EmulationKind::kAnsi;
  // An emulation from the command line comes first, then the default for the port's line, then
  // ANSI.
  if (app.ChosenEmulation) {
    emulation = *app.ChosenEmulation;
  } else if (app.DefaultEmulationOf) {
    emulation = app.DefaultEmulationOf(port_settings.PortNumber);
  }
  SelectEmulation(emulation);
  port_settings.InSize = kTerminalInputSize;
  port_settings.OutSize = kTerminalOutputSize;
  // A rate of 0 means none was given and the file's baud stays. With 2400 in the file and 9600 for
  // that port, the port opens at 9600 and StartupBaud becomes 9600.
  if (port_settings.PortNumber < app.ComRates.size() && app.ComRates[port_settings.PortNumber] != 0) {
    port_settings.Baud = app.ComRates[port_settings.PortNumber];
  }
  if (!app.TerminalUart.OpenTerminalPort(port_settings)) {
    FatalExit("Failed to open port",
              app.LineFailureDetail ? app.LineFailureDetail(port_settings.PortNumber) : std::string());
  }
  app.StartupBaud = port_settings.Baud;
  if (app.LineNotice) {
    // Stays on the message row until the next message replaces it.
    const std::string notice = app.LineNotice(port_settings.PortNumber);
    if (!notice.empty()) ShowMessage(notice, false, false);
  }
  InstallPortHooks();

  CommPort& port = app.TerminalUart.Port();
  if (port.Record != nullptr && uart::UartKind(port.Record->Base, false) == uart::k16550A) {
    uart::SetUartFifo(port.Record->Base, true, uart::kFifoTriggerLevel);
    app_screen::WriteLine("NS16550AN UART Found, FIFO enabled");
  }
  // Whatever the file says, the terminal starts with RTS/CTS flow control.
  app.TerminalUart.SetHardwareFlow(kForcedHardwareFlow);

  // The nothrow form yields null when memory runs out, which the next line turns into a message.
  // The modem keeps working on this port, so the port must outlive it.
  app.Modem.reset(new (std::nothrow) TerminalModem(&port));
  if (app.Modem == nullptr) FatalExit("Failed to instantiate modem object");
  app.Modem->SetDialMode(config.dial_mode);
  if (entry) CallAndRecord(directory, *entry, directory_path, entry_is_line);
}

void ShutdownTerminal(TerminalApp& app) {
  // The modem was built on the port's address, so it goes before the port closes.
  app.Modem.reset();
  app.TerminalUart.CloseTerminalPort();
  app.Capture.Destroy();
  while (PopupStack.Count > 0) ClosePopup(PopupStack.Entries[PopupStack.Count]);
  // Pop-ups sit at 1 to Count, as the loop above reads them, so it never reaches slot 0, which is
  // cleared here.
  PopupStack.Entries[0] = nullptr;
  app.TerminalWindow = nullptr;
  app_screen::WholeScreenWindow();
  app_screen::SetTextAttr(NormalAttr);
  app_screen::ClearWindow();
}

int RunTerminal(TerminalApp& app) {
  StartTerminal(app);
  TerminalLoop();
  ShutdownTerminal(app);
  return 0;
}

}  // namespace talvern
