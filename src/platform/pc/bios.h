#pragma once
// The BIOS identification the serial layer asks for: the model byte at
// F000:FFFE and the system-configuration service (INT 15h, AH = C0h). This
// machine answers as a PS/2 (model 0xFC, submodel 4), so COM5-COM8 exist and
// COM3/COM4 sit at the PS/2 addresses.
#include <cstdint>

namespace talvern::platform {

inline constexpr uint8_t kPs2ModelByte = 0xFC;
inline constexpr uint8_t kPs2Submodel = 0x04;

// The byte at F000:FFFE.
uint8_t BiosModelByte();

// INT 15h AH = C0h: the configuration table (ES:BX) and the carry flag.
// Layout: length word (8), model, submodel, BIOS revision, feature bytes 1-5.
struct BiosConfigurationResult {
  const uint8_t* table;
  bool carry;  // set when the service is not supported
};
BiosConfigurationResult BiosSystemConfiguration();

inline constexpr int kConfigModelOffset = 2;
inline constexpr int kConfigSubmodelOffset = 3;
inline constexpr int kConfigFeatureOffset = 5;

// For tests: another machine's identification (e.g. model 0xFC, submodel 2,
// an AT); ResetBiosIdentity() returns to the PS/2.
void SetBiosIdentity(uint8_t model_byte, uint8_t config_model, uint8_t config_submodel);
void ResetBiosIdentity();

}  // namespace talvern::platform
