// Whether this build runs under AddressSanitizer (GCC says so with a macro, clang through
// __has_feature): its shadow memory swamps memory figures and its runtime needs /proc.
#pragma once

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

}  // namespace testing_support
