// A failed expectation on a keychain::Status names it, instead of printing its bytes.
#pragma once

#include <cstddef>
#include <iterator>
#include <ostream>

#include "platform/keychain/keychainStatus.h"

namespace keychain {

inline void PrintTo(Status status, std::ostream* out) {
  static constexpr const char* names[] = {
      "ok",          "ioFailed",        "badRequest",     "noWritePermission",
      "outOfMemory", "cancelled",       "unavailable",    "notAuthorized",
      "noKeychain",  "keychainRefused", "keychainExists", "itemExists",
      "noItem",      "cannotAsk",       "newerVersion",   "itemAltered"};
  const auto index = static_cast<std::size_t>(status);
  *out << "Status::" << (index < std::size(names) ? names[index] : "?");
}

}  // namespace keychain
