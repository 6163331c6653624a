// Linked into every test program. Where this machine refuses to lock memory, every test is
// skipped with that reason before it starts: failed, it would show an "Out of memory" of the
// tool's or a std::bad_alloc, which reads like a fault of Ferrowick's, not of the machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/LockedMemory.h"

namespace {

class LockedMemoryGate : public testing::Environment {
 public:
  void SetUp() override {
    if (auto why = testing_support::lockedMemoryRefused()) {
      // CTest tells a skip by this mark; GoogleTest 1.12 prints none for a skip at this point.
      std::printf("[  SKIPPED ] every test of this program: %s\n", why->c_str());
      GTEST_SKIP() << *why;
    }
  }
};

[[maybe_unused]] testing::Environment* const gate =
    testing::AddGlobalTestEnvironment(new LockedMemoryGate);

}  // namespace
