// The keychain services of Security.h under names of their own, so that a test double can stand
// in front of them (recording calls, failing on demand) and still hand each request to the same
// code. secServices.cpp gives them their platform names in the binary.
#pragma once

#include "Ferrowick/keystore/Security.h"
#include "platform/keychain/keychainStatus.h"

namespace keychain::services {

OSStatus itemAdd(const SecDictionary& attributes, SecValue* result);
OSStatus itemCopyMatching(const SecDictionary& query, SecValue* result);

OSStatus accessCreate(std::string_view descriptor, const SecTrustedApplicationList* trustedList,
                      SecAccessRef* accessRef);
SecValue accessCopyMatchingACLList(const SecAccessRef& access, CFStringRef authorization);
OSStatus aclSetContents(const SecACLRef& acl, const SecTrustedApplicationList* applicationList,
                        std::string_view description, SecKeychainPromptSelector promptSelector);

OSStatus keychainCreate(const char* pathName, std::uint32_t passwordLength, const void* password,
                        bool promptUser, const SecAccessRef* initialAccess,
                        SecKeychainRef* keychain);
OSStatus keychainDelete(const SecKeychainRef& keychainOrArray);
OSStatus setUserInteractionAllowed(bool state);
OSStatus randomCopyBytes(SecRandomRef rnd, std::size_t count, void* bytes);

// The platform's number for what a keychain step came to: the one place a Status becomes one.
OSStatus platformStatus(Status status);

}  // namespace keychain::services
