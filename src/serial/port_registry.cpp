/*
 * Holds the process-wide tables through which the serial layer reaches a driver and finds its open
 * ports, with port naming and a machine check beside them. InitPortRegistry must run before a
 * driver fills DeviceLayer, since it writes placeholders over the entries and empties
 * OpenPortTable. At program end the exit procedure walks that table and closes the ports through
 * the CloseRoutine stored in their records.
 */
#include "serial/port_registry.h"

#include <type_traits>

#include "platform/pc/bios.h"
#include "platform/support/exit_chain.h"

namespace talvern {

DeviceLayerTable DeviceLayer = {};
PortRecord* OpenPortTable[kOpenPortEntries] = {};

namespace {

// Never reset, so a second InitPortRegistry cannot replace a registered driver's entries or forget
// ports that are open.
bool registry_ready = false;

// Runs on every end of the program, so vectors, masks and UARTs are always
// put back.
void InstallRegistryExitProcedure() { platform::AddExitProcedure(CloseAllOpenPorts); }

// A device-layer entry before any driver has registered.
template <typename F>
struct Placeholder;
template <typename R, typename... A>
struct Placeholder<R (*)(A...)> {
  // The arguments are ignored, so reference parameters such as ReadChar's c keep the caller's
  // value.
  static R Call(A...) {
    LastStatus = ecode::kNoDeviceLayer;
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

template <typename F>
void Fill(F& entry) {
  entry = &Placeholder<F>::Call;
}

}  // namespace

void InstallDeviceLayerPlaceholders() {
  Fill(DeviceLayer.OpenPort);
  Fill(DeviceLayer.OpenPortKeepLine);
  Fill(DeviceLayer.ClosePort);
  Fill(DeviceLayer.SetLine);
  Fill(DeviceLayer.QueryLine);
  Fill(DeviceLayer.SetControlLines);
  Fill(DeviceLayer.QueryControlLines);
  Fill(DeviceLayer.ReadChar);
  Fill(DeviceLayer.PeekAhead);
  Fill(DeviceLayer.WriteChar);
  Fill(DeviceLayer.KickTransmitter);
  Fill(DeviceLayer.HasInput);
  Fill(DeviceLayer.CanWrite);
  Fill(DeviceLayer.SendBreakSignal);
  Fill(DeviceLayer.ArmPort);
  Fill(DeviceLayer.DisarmPort);
  Fill(DeviceLayer.SaveUart);
  Fill(DeviceLayer.RestoreUart);
  DeviceLayer.ReportError = nullptr;
  Fill(DeviceLayer.SetAddress);
}

void InitPortRegistry() {
  if (registry_ready) return;
  InstallDeviceLayerPlaceholders();
  for (PortRecord*& entry : OpenPortTable) entry = nullptr;
  InstallRegistryExitProcedure();
  registry_ready = true;
}

void CloseAllOpenPorts() {
  for (PortRecord*& entry : OpenPortTable) {
    if (entry != nullptr && entry->CloseRoutine != nullptr) entry->CloseRoutine(entry);
    // Nulled even if the close routine left it set, so a second run finds nothing to close.
    entry = nullptr;
  }
}

FixedString<7> PortName(uint8_t port_number) {
  char text[8] = {'C', 'O', 'M'};
  // Widened before adding, so 255 becomes 256 and not 0; COM256 has six characters and fits.
  unsigned n = port_number + 1u;
  char digits[3];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  int len = 3;
  while (count > 0) text[len++] = digits[--count];
  return FixedString<7>(std::string_view(text, static_cast<std::size_t>(len)));
}

bool IsPs2Machine() {
  if (platform::BiosModelByte() != 0xFC) return false;
  // The carry flag of the service is not consulted.
  const uint8_t* table = platform::BiosSystemConfiguration().table;
  return table != nullptr && table[platform::kConfigModelOffset] == 0xFC &&
         table[platform::kConfigSubmodelOffset] >= 3;
}

}  // namespace talvern
