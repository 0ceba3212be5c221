/*
 * Draws the settings pop-ups and carries out the dial, hang-up and port-change commands. A dialog
 * writes its current values, reads a key, acts on it and starts again until Esc; changes take
 * effect at the key, so Esc undoes nothing. The value menus use the open pop-up through WriteMenu
 * and RunMenu, and the dialog's next round writes over them. Both dial commands pass through
 * LineIsFree and then DialTheNumber, which records in app.CallUp whether the modem connected.
 * HangUpCommand clears that flag.
 */
#include "app/settings_dialogs.h"

#include <optional>
#include <span>

#include "app/app_screen.h"
#include "app/command_keys.h"
#include "app/config_commands.h"
#include "app/log_command.h"
#include "app/message_row.h"
#include "app/popup_window.h"
#include "app/screen_attributes.h"
#include "app/status_line.h"
#include "app/terminal_app.h"
#include "app/text_format.h"
#include "serial/port_registry.h"
#include "serial/uart_driver.h"

namespace talvern {
namespace {

constexpr uint8_t kEsc = 27;
// The options pop-up, one row taller than the classic one for each option
// added beyond T.
constexpr int kOptionsBottom = 21;
// The help pop-up, taller for the added lines.
constexpr int kHelpBottom = 4 + static_cast<int>(HelpLines.size()) + 1;

using app_screen::WriteLine;

// "On " is filled to three characters so that the closing brackets of the options line up.
std::string OnOff(bool on) { return on ? "On " : "Off"; }

// Clears the pop-up and writes a value menu: an empty line, the heading, the
// items and the prompt, the cursor left after it.
void WriteMenu(std::string_view heading, std::initializer_list<std::string_view> items, std::string_view prompt) {
  app_screen::ClearWindow();
  WriteLine();
  WriteLine(heading);
  for (std::string_view item : items) WriteLine(item);
  app_screen::Write(prompt);
}

// Reads keys until one that `accept` takes (true) or Esc. A menu key that is
// an extended key counts as its scan code.
template <typename Accept>
void RunMenu(Accept accept) {
  for (;;) {
    const app_screen::Key key = app_screen::ReadFullKey();
    // Tested before accept, so no menu can take Esc as a choice; an extended key with the same
    // code still goes to accept.
    if (!key.extended && key.code == kEsc) return;
    if (accept(key.code)) return;
  }
}

// Any rate from the message row; false when none was given.
bool AskForRate(int32_t& rate) {
  String255 text;
  if (!InputLine("Enter the baud rate: ", 8, text)) return false;
  const std::optional<int32_t> parsed = uart::ParseBaudRate(text.view());
  if (!parsed) {
    ShowError("No such baud rate: " + text.str() + " (" + std::to_string(uart::kLowestBaud) + " to " +
              std::to_string(uart::kHighestBaud) + ")");
    // rate is written only when the text parses, so a refused entry leaves the caller's value as
    // it was.
    return false;
  }
  rate = *parsed;
  return true;
}

void BaudMenu(CommPort& port) {
  static constexpr int32_t kRates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  static constexpr int32_t kFastRates[] = {230400, 460800, 921600};
  // Today's rates in a second column, beside the classic nine.
  WriteMenu("  Possible baud rates:",
            {"      1 -     300     A -  230400", "      2 -    1200     B -  460800",
             "      3 -    2400     C -  921600", "      4 -    4800     R - any rate", "      5 -    9600",
             "      6 -   19200", "      7 -   38400", "      8 -   57600", "      9 -  115200"},
            "  Enter the number of baud rate: ");
  RunMenu([&](uint8_t k) {
    const char letter = UpCase(static_cast<char>(k));
    if (letter >= 'A' && letter <= 'C') {
      // The letter's distance from 'A' is the index: 'B' gives 1, which is 460800.
      port.ChangeBaud(kFastRates[letter - 'A']);
      return true;
    }
    if (letter == 'R') {
      int32_t rate = 0;
      // Leaving the prompt or giving a bad rate keeps the port's present rate, but the menu ends
      // either way.
      if (AskForRate(rate)) port.ChangeBaud(rate);
      return true;
    }
    if (k < '1' || k > '9') return false;
    // The keys count from 1 and the table from 0: '5' picks entry 4, which is 9600.
    port.ChangeBaud(kRates[k - '1']);
    return true;
  });
}

void ParityMenu(CommPort& port) {
  WriteMenu("  Possible parity types:",
            {"     N - No parity", "     O - Odd parity", "     E - Even parity", "     M - Mark parity",
             "     S - Space parity"},
            "  Enter parity type: ");
  RunMenu([&](uint8_t k) {
    // The order of these letters is the parity code handed to the port: N is 0, O is 1, E is 2, M
    // is 3 and S is 4. Reordering them would set the wrong parity.
    constexpr std::string_view kLetters = "NOEMS";
    const auto at = kLetters.find(UpCase(static_cast<char>(k)));
    if (at == std::string_view::npos) return false;
    port.ChangeParity(static_cast<uint8_t>(at));
    return true;
  });
}

void DataBitsMenu(CommPort& port) {
  WriteMenu("  Possible data bits:", {"      5 data bits", "      6 data bits", "      7 data bits", "      8 data bits"},
            "  Enter number of data bits: ");
  RunMenu([&](uint8_t k) {
    if (k < '5' || k > '8') return false;
    port.ChangeDataBits(static_cast<uint8_t>(k - '0'));
    return true;
  });
}

void StopBitsMenu(CommPort& port) {
  WriteMenu("  Possible stop bits:", {"      1 stop bit", "      2 stop bits"}, "  Enter number of stop bits: ");
  RunMenu([&](uint8_t k) {
    if (k != '1' && k != '2') return false;
    port.ChangeStopBits(static_cast<uint8_t>(k - '0'));
    return true;
  });
}

void ComPortMenu() {
  const bool ps2 = IsPs2Machine();
  if (ps2) {
    WriteMenu("  Possible COM ports:",
              {"    1 - COM1", "    2 - COM2", "    3 - COM3", "    4 - COM4", "    5 - COM5", "    6 - COM6",
               "    7 - COM7", "    8 - COM8"},
              "  Enter number of desired port: ");
  } else {
    WriteMenu("  Possible COM ports:", {"    1 - COM1", "    2 - COM2", "    3 - COM3", "    4 - COM4"},
              "  Enter number of desired port: ");
  }
  // The highest key taken must match the list written above, or a port that is not offered could
  // be picked.
  const uint8_t highest = ps2 ? '8' : '4';
  RunMenu([&](uint8_t k) {
    if (k < '1' || k > highest) return false;
    // Ports are numbered from 0 inside the program, so key '1' for COM1 passes 0.
    ChangePortCommand(static_cast<uint8_t>(k - '1'));
    return true;
  });
}

void WritePortParameters(CommPort& port) {
  int32_t baud;
  uint8_t parity, data_bits, stop_bits;
  // Read back from the port at each drawing, so after a menu the dialog shows what the port
  // reports and not merely what was asked for.
  port.QueryLine(baud, parity, data_bits, stop_bits, false);
  app_screen::ClearWindow();
  WriteLine();
  WriteLine("  Select the parameter to set:");
  WriteLine("      B - to set baud        " + std::to_string(baud));
  WriteLine(std::string("      P - to set parity      ") + ParityLetter(parity));
  WriteLine("      D - to set data bits   " + std::to_string(data_bits));
  WriteLine("      S - to set stop bits   " + std::to_string(stop_bits));
  WriteLine("      C - COM port           " + PortName(port.PortNumber()).str());
  WriteLine();
  WriteLine("  Or press:");
  WriteLine("      X - Save parameters");
  WriteLine("      L - Load parameters");
}

void WriteOptions() {
  TerminalApp& app = App();
  static constexpr std::string_view kDialModes[] = {"Def  ", "Tone ", "Pulse"};
  // Without a modem the mode shows as "Def", as does a mode outside the three names below.
  const uint8_t dial_mode = app.Modem ? app.Modem->DialMode() : 0;
  app_screen::ClearWindow();
  WriteLine();
  WriteLine("  Toggle assorted options:");
  WriteLine("    A - ANSI mode              [" + OnOff(app.AnsiMode) + "]");
  WriteLine("    O - Show Outgoing chars    [" + OnOff(app.ShowOutgoing) + "]");
  WriteLine("    C - Convert CR to CR/LF    [" + OnOff(app.CrToCrLf) + "]");
  WriteLine("    I - Include directories    [" + OnOff(app.IncludeDirectories) + "]");
  WriteLine("    H - Hardware flow control  [" + OnOff(app.TerminalUart.HardwareFlowOption != 0) + "]");
  WriteLine("    S - Software flow control  [Off]");
  WriteLine("    P - Default, Tone or Pulse [" + std::string(kDialModes[dial_mode <= 2 ? dial_mode : 0]) + "]");
  WriteLine();
  WriteLine("    T - Clear terminal window");
  WriteLine("    Z - ZMODEM auto-start      [" + OnOff(app.ZmodemAutoStart) + "]");
  WriteLine(std::string("    B - Backspace sends        [") + (app.BackspaceSendsCtrlH ? "^H " : "DEL") + "]");
  std::string emulation(CurrentEmulation().Name());
  // A fixed width keeps the closing bracket in its column: "VT" is filled with two spaces, and a
  // longer name would be cut to four characters.
  emulation.resize(4, ' ');
  WriteLine("    E - Emulation (VT,ANSI,HEX)[" + emulation + "]");
  // This is the fifteenth line and fills the last row inside the frame (rows 6 to 20), so it is
  // written without a line end. An option added here needs kOptionsBottom raised too.
  app_screen::Write("    L - Log lines with times   [" + OnOff(app.Log.IsOpen()) + "]");
}

}  // namespace

void HelpWindow() {
  constexpr int kLeft = 17, kTop = 4, kRight = 66, kBottom = kHelpBottom;
  PopupRecord* popup = OpenPopup(kLeft, kTop, kRight, kBottom, BannerAttr, BannerAttr, true, "TalVern Help");
  if (popup == nullptr) return;
  // PgDn and PgUp turn to the page of added keys and back; any other key
  // closes the window, as on the first page alone.
  bool more = false;
  for (;;) {
    const std::span<const std::string_view> lines =
        more ? std::span<const std::string_view>(MoreHelpLines) : std::span<const std::string_view>(HelpLines);
    // Each row inside the frame is written, blank past the end of the page, so nothing of the page
    // shown before stays behind. The window's height comes from HelpLines, so lines of
    // MoreHelpLines beyond that number would not appear.
    for (int row = kTop + 1; row < kBottom; ++row) {
      const std::size_t i = static_cast<std::size_t>(row - kTop - 1);
      app_screen::WriteAt(kLeft + 1, row, PadTo(i < lines.size() ? lines[i] : "", kRight - kLeft - 1).view(),
                          BannerAttr);
    }
    const std::string_view hint = more ? " PgUp: back " : " PgDn: more keys ";
    const std::string border(kRight - kLeft - 1, static_cast<char>(kFrameHorizontal));
    // The border is drawn afresh before the hint because the hints differ in length; otherwise the
    // ends of the longer one would stay beside the shorter. With 48 columns inside and a hint of
    // 17, the hint starts 15 columns in, at column 33.
    app_screen::WriteAt(kLeft + 1, kBottom, border, BannerAttr);
    app_screen::WriteAt(kLeft + 1 + static_cast<int>(border.size() - hint.size()) / 2, kBottom, hint, BannerAttr);
    const app_screen::Key key = app_screen::ReadFullKey();
    // One key turns the page at a time, so PgUp on the first page closes the window like any other
    // key.
    if (key.extended && key.code == (more ? scan_code::kPgUp : scan_code::kPgDn)) {
      more = !more;
      continue;
    }
    break;
  }
  ClosePopup(popup);
}

void PortParametersDialog() {
  PopupRecord* popup = OpenPopup(40, 6, 78, 19, DialogAttr, DialogAttr, true, "Port Parameters");
  if (popup == nullptr) return;
  app_screen::Key key;
  do {
    // Fetched again each round, since the COM port menu can put another port behind TerminalUart;
    // a reference kept from before could be stale.
    CommPort& port = App().TerminalUart.Port();
    WritePortParameters(port);
    key = app_screen::ReadFullKey();
    if (key.extended) {
      if (key.code == 0x3B) HelpWindow();
      if (key.code == 0x3F) OptionsDialog();
    } else {
      switch (UpCase(static_cast<char>(key.code))) {
        case 'B': BaudMenu(port); break;
        case 'P': ParityMenu(port); break;
        case 'D': DataBitsMenu(port); break;
        case 'S': StopBitsMenu(port); break;
        case 'C': ComPortMenu(); break;
        case 'X': SaveConfigCommand(); break;
        case 'L': LoadConfigCommand(); break;
        // Listed so that leaving does not beep; the loop's condition is what ends the dialog.
        case kEsc: break;
        default: Beep(); break;
      }
    }
    // The settings just changed can show on the status line, so it is redrawn after every key.
    DrawStatusLine();
  } while (key.extended || key.code != kEsc);
  ClosePopup(popup);
}

void OptionsDialog() {
  TerminalApp& app = App();
  PopupRecord* popup = OpenPopup(5, 5, 47, kOptionsBottom, DialogAttr, DialogAttr, true, "Options");
  if (popup == nullptr) return;
  app_screen::Key key;
  do {
    WriteOptions();
    key = app_screen::ReadFullKey();
    if (key.extended) {
      if (key.code == 0x3B) HelpWindow();
      if (key.code == 0x3C) PortParametersDialog();
    } else {
      switch (UpCase(static_cast<char>(key.code))) {
        case 'A':
          app.AnsiMode = !app.AnsiMode;
          if (app.AnsiMode) RedrawEmulation();
          break;
        case 'O': app.ShowOutgoing = !app.ShowOutgoing; break;
        case 'C': app.CrToCrLf = !app.CrToCrLf; break;
        case 'I': app.IncludeDirectories = !app.IncludeDirectories; break;
        case 'Z': app.ZmodemAutoStart = !app.ZmodemAutoStart; break;
        case 'B': app.BackspaceSendsCtrlH = !app.BackspaceSendsCtrlH; break;
        case 'E':
          // Storing the choice also stops DialTheNumber from switching to ANSI by itself later.
          app.ChosenEmulation = NextEmulation();
          SelectEmulation(*app.ChosenEmulation);
          break;
        case 'L': LogToggleCommand(); break;
        case 'H': app.TerminalUart.SetHardwareFlow(app.TerminalUart.HardwareFlowOption == 0 ? 10 : 0); break;
        case 'S': app.TerminalUart.SetSoftwareFlow(0); break;
        case 'P':
          // Steps through the modes in the order of kDialModes in WriteOptions: 0, 1, 2 and back
          // to 0.
          if (app.Modem) app.Modem->SetDialMode(static_cast<uint8_t>((app.Modem->DialMode() + 1) % 3));
          break;
        case 'T':
          // The order matters: the pop-up closes first and the terminal's window becomes the
          // current one, so that ClearWindow wipes the terminal's rows and not the dialog. The
          // dialog then opens again over the cleared window.
          ClosePopup(popup);
          ApplyPopup(app.TerminalWindow);
          app_screen::SetTextAttr(NormalAttr);
          app_screen::ClearWindow();
          popup = OpenPopup(5, 5, 47, kOptionsBottom, DialogAttr, DialogAttr, true, "Set Options");
          // The old pop-up is already closed, so there is nothing left to close on this way out.
          if (popup == nullptr) return;
          break;
        default: break;
      }
    }
    DrawStatusLine();
  } while (key.extended || key.code != kEsc);
  ClosePopup(popup);
}

namespace {

bool CallIsUp(TerminalApp& app, const LineState& line) {
  // The virtual modem knows; a modem on a device has carrier after our dial
  // until we hang up (a cable may hold DCD high with no call at all).
  if (line.virtual_modem) return line.online;
  // Both are needed: CallUp stays set when the far end drops the call, and carrier then shows that
  // it has ended.
  return app.CallUp && app.TerminalUart.Port().CarrierPresent();
}

// F3 once the number is in app.DialString.
void DialTheNumber(TerminalApp& app, const LineState& line) {
  // A Hayes modem on a device keeps its own limit; the virtual modem dials
  // host names, and on a line with no modem lines the far end is a program.
  const bool hayes_on_a_device = line.has_dtr && !line.virtual_modem;
  // The string was already held to kDialStringLength when it was entered; this applies the modem's
  // own limit where there is one.
  const std::size_t limit = hayes_on_a_device ? kHayesNumberLimit : kDialStringLength;
  if (app.DialString.size() > limit) {
    ShowError("Number too long: this modem takes at most " + std::to_string(limit) + " characters");
    return;
  }
  CommPort& port = app.TerminalUart.Port();
  bool dtr = false;
  bool rts = false;
  port.QueryControlLines(dtr, rts);
  if (!dtr && line.has_dtr) {
    // RTS goes back as it was just read, so DTR is the one line changed.
    port.SetControlLines(true, rts);  // a modem ignores a dial while DTR is low
    DrawStatusLine();
  }
  // A dial goes through a modem, as BBSes are reached.
  if (!app.ChosenEmulation && CurrentEmulationKind() != EmulationKind::kAnsi) {
    // ChosenEmulation stays empty, so a switch made by dialling does not count as the user's
    // choice.
    SelectEmulation(EmulationKind::kAnsi);
  }
  // Set at each dial because ChangePortCommand can move the modem to another kind of line without
  // touching its limit.
  app.Modem->NumberLimit = limit;
  app.Modem->DialNumber(app.DialString);
  // LastStatus holds the outcome of the dial here, so nothing that could set it may come between
  // these two lines. Any result other than a connect leaves CallUp false.
  app.CallUp = BaseCode(LastStatus) == ecode::kModemConnect;
  DrawStatusLine();
}

// Dialling while a call is up would send the command to the far end as
// data; then the message row says so and this is false.
bool LineIsFree(TerminalApp& app, LineState& line) {
  // Filled in even when the answer is false; on success the caller hands the same state on to
  // DialTheNumber. Without a LineStateOf function the defaults of LineState apply.
  line = app.LineStateOf ? app.LineStateOf(app.TerminalUart.Port().PortNumber()) : LineState{};
  if (!CallIsUp(app, line)) return true;
  HoldMessage("Already connected: F6 hangs up", 3000);
  return false;
}

}  // namespace

void DialCommand() {
  TerminalApp& app = App();
  LineState line;
  // DialTheNumber uses app.Modem unchecked, so its callers must test it first. Testing the line
  // before the prompt saves the user typing a number that could not be dialled.
  if (!app.Modem || !LineIsFree(app, line)) return;
  if (!InputLine("Enter number to dial: ", kDialStringLength, app.DialString)) return;
  DialTheNumber(app, line);
}

void DialNumberCommand(std::string_view number) {
  TerminalApp& app = App();
  LineState line;
  if (!app.Modem || !LineIsFree(app, line)) return;
  // Assign fails on a number longer than the string holds; a shorter one may still be refused in
  // DialTheNumber by a modem's lower limit.
  if (!app.DialString.Assign(number)) {
    ShowError("Number too long: at most " + std::to_string(kDialStringLength) + " characters");
    return;
  }
  DialTheNumber(app, line);
}

void HangUpCommand() {
  TerminalApp& app = App();
  if (!AskYesNo("Hangup modem? ", 'Y') || !app.Modem) return;
  app.Modem->HangUp(0, true);
  // Once this is false, a cable that holds carrier high no longer counts as a call, and the next
  // dial is let through.
  app.CallUp = false;
  DrawStatusLine();
}

// Moves the terminal to port n, counted from 0, carrying over the current line settings. Choosing
// the port already in use does nothing, so its line is not dropped.
void ChangePortCommand(uint8_t n) {
  TerminalApp& app = App();
  TerminalLine& line = app.TerminalUart;
  if (n == line.Port().PortNumber()) return;
  const TerminalPortSettings previous = line.CurrentSettings();
  TerminalPortSettings wanted = previous;
  wanted.PortNumber = n;
  // A rate of 0 in ComRates means the port has none of its own, and it then opens at the current
  // port's rate.
  if (n < app.ComRates.size() && app.ComRates[n] != 0) wanted.Baud = app.ComRates[n];
  line.CloseTerminalPort();
  if (!line.OpenTerminalPort(wanted)) {
    ShowError("Unable to open " + PortName(n).str());
    ClearMessage();
    // The old port was closed before the new one was tried, so a failure must bring it back with
    // the settings saved in previous.
    ReopenOrFatal(previous);
  }
  // Reached after a failed change too: whichever port is open now needs the hooks, and the modem's
  // pointer must follow it.
  InstallPortHooks();
  if (app.Modem) app.Modem->Port = &line.Port();
}

}  // namespace talvern
