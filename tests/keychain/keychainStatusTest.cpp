// The tool tells its keychain failures apart by the platform's numbers alone, so no two of the
// keychain's own statuses may reach it as one number, and only success as 0.
#include <gtest/gtest.h>

#include <map>

#include "platform/keychain/keychainServices.h"
#include "tests/keychain/KeychainStatusPrinting.h"

namespace {

using keychain::Status;
using keychain::services::platformStatus;

TEST(KeychainStatus, EachStatusReachesTheToolAsANumberOfItsOwn) {
  std::map<OSStatus, Status> seen;
  for (int value = 0; value <= static_cast<int>(Status::itemAltered); ++value) {
    const auto status = static_cast<Status>(value);
    const OSStatus number = platformStatus(status);
    EXPECT_EQ(number == errSecSuccess, status == Status::ok) << ::testing::PrintToString(status);
    const auto [earlier, fresh] = seen.emplace(number, status);
    EXPECT_TRUE(fresh) << ::testing::PrintToString(status) << " and "
                       << ::testing::PrintToString(earlier->second) << " both become " << number;
  }
}

}  // namespace
