// Access objects and ACL entries, as the tool builds them before storing an item.
#include <memory>

#include "Ferrowick/keystore/Security.h"
#include "platform/keychain/accessObject.h"
#include "platform/keychain/keychainServices.h"

namespace keychain::services {

OSStatus accessCreate(std::string_view descriptor, const SecTrustedApplicationList* trustedList,
                      SecAccessRef* accessRef) {
  // Checked first. The result is then cleared, so a refused call leaves it null.
  if (accessRef == nullptr) return errSecParam;
  *accessRef = nullptr;
  // Size limits are checked before anything is built.
  if (descriptor.size() > maxAccessText ||
      (trustedList != nullptr && trustedList->size() > maxApplications)) {
    return errSecParam;
  }
  *accessRef = std::make_shared<OpaqueSecAccess>(newAccess(descriptor, trustedList));
  return errSecSuccess;
}

SecValue accessCopyMatchingACLList(const SecAccessRef& access, CFStringRef authorization) {
  if (!access) return {};
  // If rightNamed gives 0, no entry matches and the list comes back empty.
  std::uint32_t right = rightNamed(authorization);
  std::vector<SecACLRef> matching;
  for (const SecACLRef& acl : access->entries) {
    // An entry matches when it holds the right asked for or rightAny.
    if (right != 0 && (acl->rights & (right | rightAny)) != 0) matching.push_back(acl);
  }
  return matching;
}

OSStatus aclSetContents(const SecACLRef& acl, const SecTrustedApplicationList* applicationList,
                        std::string_view description, SecKeychainPromptSelector promptSelector) {
  // Every check comes before any field changes, so a refused call leaves the entry as it was.
  if (!acl || description.size() > maxAccessText ||
      (applicationList != nullptr && applicationList->size() > maxApplications)) {
    return errSecParam;
  }
  if (applicationList != nullptr) {
    acl->applications = *applicationList;
  } else {
    // A null list resets the entry's applications, which is not the same as copying in an empty
    // list.
    acl->applications.reset();
  }
  acl->description = std::string(description);
  acl->selector = promptSelector;
  return errSecSuccess;
}

}  // namespace keychain::services
