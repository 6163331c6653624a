// The keychains of the in-memory store under the real keychain services, for FakeSecurity's
// helpers. The login keychain's existence and lock are State::login.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "tests/fakes/FakeSecurity.h"

namespace fake::security {

using ItemKey = std::tuple<std::string, std::string, std::string>;  // class, service, account

struct MemoryKeychain {
  std::string identity;
  bool locked = false;  // unused for the login keychain
  std::map<ItemKey, Item> items;
};

struct MemoryKeychains {
  MemoryKeychain login;
  std::map<std::string, MemoryKeychain, std::less<>> created;  // by path
};

MemoryKeychains& keychains();

// The entries of a serialized access object, as the fake shows them.
std::vector<AclEntry> entriesOf(std::string_view accessBlob);

}  // namespace fake::security
