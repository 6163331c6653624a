#include "platform/keychain/keychainHandle.h"

namespace keychain {

OSStatus openHandle(const OpaqueSecKeychain& handle, OpenKeychain& keychain) {
  if (handle.deleted) return errSecNoSuchKeychain;
  keychain.path = handle.path;
  OSStatus status = openKeychain(handle.path, FolderRule::shared, keychain.database);
  if (status != errSecSuccess) return status;
  status = readKeychainRecord(keychain.database.get(), keychain.record);
  if (status != errSecSuccess) return status;
  return keychain.record.uuid == handle.identity ? errSecSuccess : errSecNoSuchKeychain;
}

}  // namespace keychain
