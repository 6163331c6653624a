// Adding and finding items: the platform's dictionaries read, checked and turned into requests
// on the store. What an item's access object means for a read is decided here, once, for every
// store. A result is set only on success.
#include <memory>

#include "Ferrowick/keystore/Security.h"
#include "platform/keychain/accessObject.h"
#include "platform/keychain/interaction.h"
#include "platform/keychain/keychainServices.h"
#include "platform/keychain/keychainStore.h"

namespace keychain::services {

namespace {

// An empty request passes. Any key outside `known` refuses the whole request.
bool onlyKeys(const SecDictionary& request, std::initializer_list<CFStringRef> known) {
  for (const auto& entry : request) {
    bool listed = false;
    for (CFStringRef key : known) listed = listed || entry.first == key;
    if (!listed) return false;
  }
  return true;
}

// A present key must hold the right type.
template <class T>
bool absentOrTyped(const SecDictionary& request, CFStringRef key) {
  // The key is found but get<T> gives null when the value has another type.
  return request.find(key) == nullptr || request.get<T>(key) != nullptr;
}

OSStatus addressOf(const SecDictionary& request, ItemAddress& address) {
  const auto* itemClass = request.get<SecConstant>(kSecClass);
  const auto* service = request.get<std::string>(kSecAttrService);
  const auto* account = request.get<std::string>(kSecAttrAccount);
  // Only generic passwords are accepted, and both service and account must be strings.
  if (itemClass == nullptr || itemClass->value != kSecClassGenericPassword || service == nullptr ||
      account == nullptr) {
    return errSecParam;
  }
  address = {std::string(itemClass->value), *service, *account};
  return errSecSuccess;
}

// The handle a request names, checked before a store sees it.
OSStatus targetOf(const SecKeychainRef& handle) {
  // A null handle and a deleted keychain get different errors.
  if (!handle) return errSecInvalidKeychain;
  return handle->deleted ? errSecNoSuchKeychain : errSecSuccess;
}

// What a stored access object asks of the owner before its item's secret is read.
Status judgeAccess(std::string_view blob, ReadNeed& need) {
  std::optional<OpaqueSecAccess> access = parseAccess(blob);
  // A stored access object that can't be parsed refuses the read outright.
  if (!access) return Status::keychainRefused;
  switch (readRule(*access, selfApplication())) {
    case ReadRule::denied:
      return Status::notAuthorized;
    // An open item is read without checking whether interaction is allowed.
    case ReadRule::open:
      need = ReadNeed::nothing;
      return Status::ok;
    case ReadRule::password:
      need = ReadNeed::password;
      break;
    case ReadRule::confirmation:
      need = ReadNeed::confirmation;
      break;
  }
  // A password or confirmation needs the owner. When interaction is off, the read ends with
  // cannotAsk before the store prompts anyone.
  return interactionAllowed() ? Status::ok : Status::cannotAsk;
}

std::shared_ptr<const SecDictionary> attributesOf(const ItemAddress& address,
                                                  const SecureBytes* data) {
  // The attributes are rebuilt from the address, not read back from the store.
  auto attributes = std::make_shared<SecDictionary>();
  attributes->set(kSecClass, SecConstant{kSecClassGenericPassword});
  attributes->set(kSecAttrService, address.service);
  attributes->set(kSecAttrAccount, address.account);
  if (data != nullptr) attributes->set(kSecValueData, data->copy());
  return attributes;
}

// Finds the item in one keychain. errSecItemNotFound lets the search go on.
OSStatus findIn(Target target, const ItemAddress& address, bool wantsData, bool wantsAttributes,
                SecValue& found) {
  // Goes through find, which never asks or unlocks, so asking only for existence or attributes
  // stays silent.
  if (!wantsData) {
    OSStatus status = platformStatus(keychainStore().find(target, address));
    if (status == errSecSuccess && wantsAttributes) found = attributesOf(address, nullptr);
    return status;
  }
  SecureBytes data;
  // judgeAccess is handed to the store as the gate, and the store calls it with the item's stored
  // access blob.
  OSStatus status = platformStatus(keychainStore().read(target, address, judgeAccess, data));
  if (status != errSecSuccess) return status;
  if (wantsAttributes) {
    found = attributesOf(address, &data);
  } else {
    found = std::move(data);
  }
  return errSecSuccess;
}

}  // namespace

OSStatus itemAdd(const SecDictionary& attributes, SecValue* result) {
  ItemAddress address;
  // An add returns nothing, so a result pointer is refused.
  if (result != nullptr ||
      !onlyKeys(attributes, {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrAccess,
                             kSecValueData, kSecUseKeychain}) ||
      addressOf(attributes, address) != errSecSuccess ||
      !absentOrTyped<SecAccessRef>(attributes, kSecAttrAccess) ||
      !absentOrTyped<SecKeychainRef>(attributes, kSecUseKeychain)) {
    return errSecParam;
  }
  const auto* data = attributes.get<SecureBytes>(kSecValueData);
  const auto* access = attributes.get<SecAccessRef>(kSecAttrAccess);
  const auto* handle = attributes.get<SecKeychainRef>(kSecUseKeychain);
  // A key that is present but holds a null value is refused as well.
  if (data == nullptr || (access && !*access) || (handle && !*handle)) return errSecParam;
  // Without an access object the item trusts this program only.
  const SecTrustedApplicationList self{selfApplication()};
  const std::string accessBlob =
      serializeAccess(access ? **access : newAccess(address.account, &self));
  // The serialized access must parse back. Otherwise a later read would refuse the item with
  // keychainRefused.
  if (!parseAccess(accessBlob)) return errSecParam;  // over a limit: could not be read back
  if (handle) {
    // The keychain is checked after the parameters, so errSecParam takes precedence over keychain
    // errors.
    OSStatus status = targetOf(*handle);
    if (status != errSecSuccess) return status;
  }
  return platformStatus(
      keychainStore().add(handle ? handle->get() : nullptr, address, *data, accessBlob));
}

OSStatus itemCopyMatching(const SecDictionary& query, SecValue* result) {
  // Cleared first, so a failed call leaves no stale result.
  if (result != nullptr) *result = std::monostate{};
  ItemAddress address;
  if (!onlyKeys(query, {kSecClass, kSecAttrService, kSecAttrAccount, kSecReturnData,
                        kSecReturnAttributes, kSecMatchLimit, kSecMatchSearchList}) ||
      addressOf(query, address) != errSecSuccess || !absentOrTyped<bool>(query, kSecReturnData) ||
      !absentOrTyped<bool>(query, kSecReturnAttributes) ||
      !absentOrTyped<SecConstant>(query, kSecMatchLimit) ||
      !absentOrTyped<std::vector<SecKeychainRef>>(query, kSecMatchSearchList)) {
    return errSecParam;
  }
  const auto* limit = query.get<SecConstant>(kSecMatchLimit);
  const auto* searchList = query.get<std::vector<SecKeychainRef>>(kSecMatchSearchList);
  // Only kSecMatchLimitOne is accepted, and an empty search list is refused.
  if ((limit && limit->value != kSecMatchLimitOne) || (searchList && searchList->empty())) {
    return errSecParam;
  }
  const bool* returnData = query.get<bool>(kSecReturnData);
  const bool* returnAttributes = query.get<bool>(kSecReturnAttributes);
  // Data is read only if there is somewhere to put it. ReturnData true with a null result goes
  // through find, so nobody is prompted.
  const bool wantsData = returnData && *returnData && result != nullptr;
  const bool wantsAttributes = returnAttributes && *returnAttributes;

  // Each result is built into `found` and handed over only on success.
  SecValue found;
  if (!searchList) {
    // Without a search list, only the login keychain (a null target) is searched.
    OSStatus status = findIn(nullptr, address, wantsData, wantsAttributes, found);
    if (status == errSecSuccess && result != nullptr) *result = std::move(found);
    return status;
  }
  for (const SecKeychainRef& handle : *searchList) {
    // An invalid or deleted handle ends the search with its own error instead of being skipped.
    OSStatus status = targetOf(handle);
    if (status == errSecSuccess) {
      status = findIn(handle.get(), address, wantsData, wantsAttributes, found);
    }
    // Only a missing item moves the search on. Any other error, such as cannotAsk, ends it.
    if (status == errSecItemNotFound) continue;
    if (status == errSecSuccess && result != nullptr) *result = std::move(found);
    return status;
  }
  // Reached when every keychain in the list lacked the item.
  return errSecItemNotFound;
}

}  // namespace keychain::services
