// Whether a request may ask the owner anything: one setting for the whole process, read by the
// keychain services and by whichever store asks.
#pragma once

#include <atomic>

namespace keychain {

inline std::atomic<bool>& interactionSetting() {
  static std::atomic<bool> allowed{true};
  return allowed;
}

inline bool interactionAllowed() {
  return interactionSetting().load();
}
inline void setInteractionAllowed(bool allowed) {
  interactionSetting().store(allowed);
}

}  // namespace keychain
