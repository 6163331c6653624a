// Where the login keychain lives: $XDG_DATA_HOME/ferrowick/keychains/login.keychain-db, with
// XDG_DATA_HOME defaulting to $HOME/.local/share.
#pragma once

#include <string>

#include "platform/keychain/keychainFolders.h"
#include "platform/keychain/keychainStatus.h"

namespace keychain {

// Status::unavailable when no home folder can be found.
Status loginKeychainPath(std::string& path);

// An absolute form of a path given relative to the working folder.
std::string absolutePath(const std::string& path);

}  // namespace keychain
