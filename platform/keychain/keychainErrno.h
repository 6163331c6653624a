// What a failed system call means to the keychain. Every status the keychain makes from errno is
// made here, by what the call was for: the same ENOENT is noKeychain to an open and unavailable
// to a write into a folder that went away.
#pragma once

#include "platform/keychain/keychainStatus.h"

namespace keychain {

enum class Attempt {
  change,       // creating, writing, syncing, linking or renaming a file
  removal,      // removing a keychain file: a missing one is no such keychain
  open,         // opening a keychain file to check it
  openOurs,     // opening a file that must be ours: anything but a missing one refuses it
  replaceOpen,  // opening the keychain a restore replaces
  examine,      // looking at a file the care program reports on
  holdFolder,   // opening a folder that should be there
  makeFolder,   // making a folder (one already there will do)
  deriveKey,    // the KDF
};

Status statusOfErrno(int error, Attempt attempt);

}  // namespace keychain
