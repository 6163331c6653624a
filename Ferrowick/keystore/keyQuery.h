#pragma once

#include <cstddef>
#include <string_view>

#include "Ferrowick/keystore/Security.h"

namespace ferrowick {

inline constexpr std::string_view serviceIdentifier = "org.quennet.peldora.v1";
// The bytes of a device key: made at ensure-key, and the only length read-key hands out.
inline constexpr std::size_t deviceKeyLength = 32;

// A new query addressing the generic-password item of this tool named `itemName`.
SecDictionary keyQuery(std::string_view itemName);

}  // namespace ferrowick
