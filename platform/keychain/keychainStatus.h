// What a step of the keychain came to, in the keychain's own words. Nothing below the services
// knows the platform's status numbers: the services turn a Status into one in one place
// (platformStatus in secStatus.cpp), and that is the number the tool sees.
#pragma once

namespace keychain {

enum class Status {
  ok,
  ioFailed,           // the disk or the file system failed under a read or a write
  badRequest,         // a request the keychain can't carry out as made (too large, out of bounds)
  noWritePermission,  // the file system refused a write
  outOfMemory,        // no memory (Argon2's work area, locked memory, SQLite's)
  cancelled,          // the owner cancelled a prompt
  unavailable,        // no keychain can be had here: its folder missing, foreign or gone, no
                      // home folder, no /proc to pin a file, no working libsodium
  notAuthorized,      // a wrong password, a denied access, or a keychain that changed meanwhile
  noKeychain,         // no keychain at the path
  keychainRefused,    // a file that is no sound keychain of ours (damaged, foreign, wrong mode)
  keychainExists,     // something is already at the path a new keychain was to take
  itemExists,         // an item of that service and account is there already
  noItem,             // no such item (or no login keychain to hold it)
  cannotAsk,          // a prompt was needed while prompts are not allowed or possible
  newerVersion,       // a keychain made by a newer version of this program
  itemAltered,        // an item's sealed secret fails authentication
  // (a new status goes here, last: the tests walk them all up to the last one)
};

}  // namespace keychain
