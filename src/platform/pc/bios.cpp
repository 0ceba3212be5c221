#include "platform/pc/bios.h"

#include <array>
#include <atomic>

namespace talvern::platform {
namespace {

// Feature byte 1: slave 8259 present, real-time clock, keyboard intercept,
// extended BIOS data area.
constexpr uint8_t kFeatures1 = 0x74;

std::atomic<uint8_t> model_byte{kPs2ModelByte};
std::atomic<uint8_t> config_model{kPs2ModelByte};
std::atomic<uint8_t> config_submodel{kPs2Submodel};

}  // namespace

uint8_t BiosModelByte() { return model_byte.load(std::memory_order_relaxed); }

BiosConfigurationResult BiosSystemConfiguration() {
  // The table lives in the BIOS segment: one copy, refreshed per call.
  static thread_local std::array<uint8_t, 10> table{};
  table = {8, 0, config_model.load(std::memory_order_relaxed), config_submodel.load(std::memory_order_relaxed),
           0, kFeatures1, 0, 0, 0, 0};
  return {table.data(), false};
}

void SetBiosIdentity(uint8_t model, uint8_t table_model, uint8_t table_submodel) {
  model_byte.store(model, std::memory_order_relaxed);
  config_model.store(table_model, std::memory_order_relaxed);
  config_submodel.store(table_submodel, std::memory_order_relaxed);
}

void ResetBiosIdentity() { SetBiosIdentity(kPs2ModelByte, kPs2ModelByte, kPs2Submodel); }

}  // namespace talvern::platform
