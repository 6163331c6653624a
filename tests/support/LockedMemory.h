// Whether this machine lets a process lock memory. Ferrowick holds every secret in locked
// memory and refuses to use any other for one, so where locking is refused (a container's
// system call filter, a user's RLIMIT_MEMLOCK of 0) none of its secret-handling runs can work.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

// Why a page can't be locked in this process; nothing when it can.
std::optional<std::string> lockedMemoryRefused();

}  // namespace testing_support
