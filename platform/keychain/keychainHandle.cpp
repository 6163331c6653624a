/*
 * Opens a handle's keychain under the shared folder rule and reads its record into the caller's
 * OpenKeychain.
 */
#include "platform/keychain/keychainHandle.h"

namespace keychain {

Status openHandle(const OpaqueSecKeychain& handle, OpenKeychain& keychain) {
  if (handle.deleted) return Status::noKeychain;
  keychain.path = handle.path;
  Status status = openKeychain(handle.path, FolderRule::shared, keychain.database);
  if (status != Status::ok) return status;
  status = readKeychainRecord(keychain.database.get(), keychain.record);
  if (status != Status::ok) return status;
  // A file at the same path with another uuid counts as gone.
  return keychain.record.uuid == handle.identity ? Status::ok : Status::noKeychain;
}

}  // namespace keychain
