/*
 * Holds one terminal identity for the whole process behind a mutex; readers get a full copy, so
 * none sees a half-replaced type string.
 */
#include "platform/support/terminal_identity.h"

#include <mutex>

namespace talvern::platform {
namespace {

std::mutex identity_mutex;
TerminalIdentity identity;

}  // namespace

TerminalIdentity CurrentTerminalIdentity() {
  std::lock_guard lock(identity_mutex);
  return identity;
}

void SetTerminalType(std::string_view type) {
  std::lock_guard lock(identity_mutex);
  identity.type = std::string(type);
}

}  // namespace talvern::platform
