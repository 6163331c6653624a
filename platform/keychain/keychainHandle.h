// Keychain handles and opening the keychain a request is aimed at.
#pragma once

#include <string>

#include "platform/keychain/keychainFile.h"
#include "platform/keychain/keychainSchema.h"
#include "platform/keychain/keychainStatus.h"
#include "platform/keychain/keychainStore.h"

namespace keychain {

struct OpenKeychain {
  std::string path;
  Database database;
  KeychainRecord record;  // read by openHandle; by the caller otherwise
  // Held by the run that made the login keychain until its first item is in.
  files::UniqueFd creationLock;
};

// Opens the keychain of a handle and checks it is still the same keychain;
// Status::noKeychain when it was deleted or is gone.
Status openHandle(const OpaqueSecKeychain& handle, OpenKeychain& keychain);

}  // namespace keychain
