/*
 * Tries to lock one anonymous page, then unlocks and unmaps it again, so nothing stays locked. A
 * refusal becomes a sentence naming the errno text and, when the soft RLIMIT_MEMLOCK is finite,
 * that limit in bytes.
 */
#include "tests/support/LockedMemory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

std::optional<std::string> lockedMemoryRefused() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return std::string("no page could be mapped to try");
  const int locked = mlock(memory, page);
  // Saved right after mlock, because the munlock and munmap that follow may overwrite errno.
  const int error = errno;
  if (locked == 0) munlock(memory, page);
  munmap(memory, page);
  if (locked == 0) return std::nullopt;
  std::string why =
      std::string("this machine refuses to lock memory (mlock: ") + std::strerror(error) + ")";
  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    why += ", RLIMIT_MEMLOCK " + std::to_string(limit.rlim_cur) + " bytes";
  }
  return why + "; Ferrowick keeps every secret in locked memory and can't run here";
}

}  // namespace testing_support
