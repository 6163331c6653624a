// Making a new keychain file: its bytes built in memory, then placed in its folder only if the
// name is still free, so nothing reaches the folder before the file is whole.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/keychain/keychainSchema.h"
#include "platform/keychain/keychainStatus.h"

namespace keychain {

// Writes a new keychain file at `path`, atomically. Status::keychainExists when a file (of
// anyone's) got there first; the caller decides what that means. `placed`, if given, receives
// what the new file's name showed right after it was placed (all zero if that lookup failed).
Status createKeychainFile(const std::string& path, const KeychainRecord& contents,
                          struct stat* placed = nullptr);
Status createKeychainFileIn(int folderFd, const std::string& name, const KeychainRecord& contents);

}  // namespace keychain
