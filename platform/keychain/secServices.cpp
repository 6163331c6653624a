// The platform names of the keychain services, for the binary.
#include "Ferrowick/keystore/Security.h"
#include "platform/keychain/keychainServices.h"

namespace services = keychain::services;

// Each function here passes its arguments unchanged to the keychain::services function of the
// matching name and returns its result, so any change in behaviour belongs there.
OSStatus SecItemAdd(const SecDictionary& attributes, SecValue* result) {
  return services::itemAdd(attributes, result);
}

OSStatus SecItemCopyMatching(const SecDictionary& query, SecValue* result) {
  return services::itemCopyMatching(query, result);
}

OSStatus SecAccessCreate(std::string_view descriptor, const SecTrustedApplicationList* trustedList,
                         SecAccessRef* accessRef) {
  return services::accessCreate(descriptor, trustedList, accessRef);
}

// This one returns a SecValue instead of an OSStatus, exactly as
// services::accessCopyMatchingACLList gives it.
SecValue SecAccessCopyMatchingACLList(const SecAccessRef& access, CFStringRef authorization) {
  return services::accessCopyMatchingACLList(access, authorization);
}

OSStatus SecACLSetContents(const SecACLRef& acl, const SecTrustedApplicationList* applicationList,
                           std::string_view description, SecKeychainPromptSelector promptSelector) {
  return services::aclSetContents(acl, applicationList, description, promptSelector);
}

OSStatus SecKeychainCreate(const char* pathName, std::uint32_t passwordLength, const void* password,
                           bool promptUser, const SecAccessRef* initialAccess,
                           SecKeychainRef* keychain) {
  // Arguments keep their order; a null keychain pointer, an empty path, or a null password with
  // nonzero length and no prompt all come back as errSecParam.
  return services::keychainCreate(pathName, passwordLength, password, promptUser, initialAccess,
                                  keychain);
}

// A second delete through the same handle returns errSecNoSuchKeychain, because the handle records
// its own deletion.
OSStatus SecKeychainDelete(const SecKeychainRef& keychainOrArray) {
  return services::keychainDelete(keychainOrArray);
}

OSStatus SecKeychainSetUserInteractionAllowed(bool state) {
  // This always returns errSecSuccess.
  return services::setUserInteractionAllowed(state);
}

OSStatus SecRandomCopyBytes(SecRandomRef rnd, std::size_t count, void* bytes) {
  // bytes may be null only when count is zero, and a failed libsodium initialization comes back as
  // errSecNotAvailable.
  return services::randomCopyBytes(rnd, count, bytes);
}
