// Keychains named by path, the process-wide interaction setting, and random bytes.
#include <sodium.h>

#include <memory>

#include "Ferrowick/keystore/Security.h"
#include "platform/keychain/interaction.h"
#include "platform/keychain/keychainServices.h"
#include "platform/keychain/keychainStore.h"

namespace keychain::services {

// The output is cleared right after the null check, so every later failure returns with *keychain
// still null.
OSStatus keychainCreate(const char* pathName, std::uint32_t passwordLength, const void* password,
                        bool promptUser, const SecAccessRef*, SecKeychainRef* keychain) {
  if (keychain == nullptr) return errSecParam;
  *keychain = nullptr;
  // A password is required only when the user will not be prompted, and even then a null password
  // passes when its length is zero.
  if (pathName == nullptr || *pathName == '\0' ||
      (password == nullptr && passwordLength != 0 && !promptUser)) {
    return errSecParam;
  }
  SecureBytes given;
  if (!promptUser) given = SecureBytes(password, passwordLength);
  OpaqueSecKeychain made;
  // With promptUser set, the store gets nullptr instead of a password and the bytes in given stay
  // empty.
  OSStatus status =
      platformStatus(keychainStore().createKeychain(pathName, promptUser ? nullptr : &given, made));
  // The shared handle is allocated only on success.
  if (status == errSecSuccess) *keychain = std::make_shared<OpaqueSecKeychain>(std::move(made));
  return status;
}

OSStatus keychainDelete(const SecKeychainRef& keychainOrArray) {
  if (!keychainOrArray) return errSecInvalidKeychain;
  // A handle already marked deleted gets errSecNoSuchKeychain without calling the store again.
  if (keychainOrArray->deleted) return errSecNoSuchKeychain;
  OSStatus status = platformStatus(keychainStore().deleteKeychain(*keychainOrArray));
  // The flag is set only on success, so a failed delete can be retried with the same handle.
  if (status == errSecSuccess) keychainOrArray->deleted = true;
  return status;
}

OSStatus setUserInteractionAllowed(bool state) {
  setInteractionAllowed(state);
  return errSecSuccess;
}

OSStatus randomCopyBytes(SecRandomRef, std::size_t count, void* bytes) {
  if (bytes == nullptr && count != 0) return errSecParam;
  // sodium_init returns 1 when libsodium is already initialized, so only a negative result counts
  // as failure.
  if (sodium_init() < 0) return errSecNotAvailable;
  // A count of zero with null bytes is accepted and writes nothing.
  if (count != 0) randombytes_buf(bytes, count);
  return errSecSuccess;
}

}  // namespace keychain::services
