/*
 * Implements the Security calls for tests: each Sec* function records a Call with a text form of
 * its arguments in state().calls and its name in fake::events(). It then checks state().failures
 * to fail, distort or skip the request, and otherwise forwards it to keychain::services, which run
 * over the in-memory store. The helpers in fake::security seed, find and count items, lock
 * keychains and show ACL entries and recorded calls by working on keychains() and state()
 * directly. All of this state is process-wide, so reset() has to run between tests.
 */
#include "tests/fakes/FakeSecurity.h"

#include <map>

#include "platform/keychain/accessObject.h"
#include "platform/keychain/interaction.h"
#include "platform/keychain/keychainServices.h"
#include "platform/keychain/keychainStore.h"
#include "tests/fakes/FakeFoundation.h"
#include "tests/fakes/MemoryStore.h"

namespace services = keychain::services;

namespace fake::security {

namespace {

std::string describe(const SecValue& value);

// A null list prints as "<null>" and an empty one as "[]", so a log tells "any application" apart
// from "no application"; {"a", "b"} gives "[a, b]".
std::string describeApplications(const SecTrustedApplicationList* list) {
  if (list == nullptr) return "<null>";
  std::string text = "[";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i != 0) text += ", ";
    text += (*list)[i];
  }
  return text + "]";
}

// A null handle prints as "<null>" and a handle for /tmp/k prints as "<keychain:/tmp/k>".
std::string describeKeychain(const SecKeychainRef& keychain) {
  return keychain ? "<keychain:" + keychain->path + ">" : "<null>";
}

// There is one overload per SecValue alternative, because std::visit needs each alternative to
// find a callable overload. Data and ACL lists are shown only by their size, so secret bytes never
// reach the call log.
struct Describe {
  std::string operator()(std::monostate) const { return "<null>"; }
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(const SecureBytes& data) const {
    return "<data:" + std::to_string(data.size()) + ">";
  }
  std::string operator()(bool flag) const { return flag ? "true" : "false"; }
  std::string operator()(SecConstant constant) const { return std::string(constant.value); }
  std::string operator()(const SecAccessRef& access) const {
    return access ? "<access>" : "<null>";
  }
  std::string operator()(const SecKeychainRef& keychain) const {
    return describeKeychain(keychain);
  }
  // Keychain lists print as "[<keychain:A>, <keychain:B>]", with null members as "<null>".
  std::string operator()(const std::vector<SecKeychainRef>& list) const {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) text += ", ";
      text += describeKeychain(list[i]);
    }
    return text + "]";
  }
  std::string operator()(const std::vector<SecACLRef>& list) const {
    return "<acl list:" + std::to_string(list.size()) + ">";
  }
  std::string operator()(const std::shared_ptr<const SecDictionary>& dictionary) const {
    return dictionary ? "<dictionary>" : "<null>";
  }
};

// Gives the text form of any dictionary value, as used for recorded arguments.
std::string describe(const SecValue& value) {
  return std::visit(Describe{}, value);
}

// Calls are referred to by index: a hook may make more calls while one is in progress.
std::size_t record(std::string operation,
                   std::vector<std::pair<std::string, std::string>> arguments,
                   bool resultGiven = false) {
  // Only the operation name goes to fake::events(). The arguments stay in state().calls.
  fake::events().push_back(operation);
  // The status starts at 0 and stays there unless finish() is later called with this call's index.
  state().calls.push_back(Call{std::move(operation), std::move(arguments), resultGiven, 0});
  // An index and not a reference is returned because a nested call's push_back may reallocate the
  // vector.
  return state().calls.size() - 1;
}

// Stores the status on the recorded call and returns it, so callers can write `return
// finish(...)`.
OSStatus finish(std::size_t call, OSStatus status) {
  state().calls[call].status = status;
  return status;
}

// Entries follow the dictionary's own iteration order, and each value is turned into text through
// describe().
std::vector<std::pair<std::string, std::string>> describeDictionary(const SecDictionary& d) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : d) entries.emplace_back(key, describe(value));
  return entries;
}

// Rights become their names through keychain::rightNames. The optional application list is copied
// as is, so nullopt still means any application.
AclEntry entryOf(const OpaqueSecACL& acl) {
  AclEntry entry;
  for (std::string_view name : keychain::rightNames(acl.rights)) {
    entry.authorizations.emplace_back(name);
  }
  entry.applications = acl.applications;
  entry.description = acl.description;
  entry.selector = acl.selector;
  return entry;
}

}  // namespace

// A linear scan where the first matching name wins. A missing key and a key whose value is empty
// both give "".
std::string Call::argument(std::string_view key) const {
  for (const auto& [name, value] : arguments) {
    if (name == key) return value;
  }
  return "";
}

// A function-local static, so there is one State per process, built on first use.
State& state() {
  static State instance;
  return instance;
}

// Replacing state() also clears the script, prompts, calls and failures. The static counters in
// SecRandomCopyBytes and createKeychain are not reset, so random bytes and keychain identities
// keep advancing across tests.
void reset() {
  state() = {};
  keychains() = {};
  keychain::setInteractionAllowed(true);
}

// A blob that keychain::parseAccess rejects gives an empty list, not an error.
std::vector<AclEntry> entriesOf(std::string_view accessBlob) {
  std::optional<OpaqueSecAccess> access = keychain::parseAccess(accessBlob);
  std::vector<AclEntry> entries;
  if (access) {
    for (const SecACLRef& acl : access->entries) entries.push_back(entryOf(*acl));
  }
  return entries;
}

// Writes straight into the store, without prompts, lock checks or the services' validation.
void putItem(std::string_view service, std::string_view account, const SecureBytes& data,
             const SecAccessRef& access, const SecKeychainRef& keychain,
             std::string_view itemClass) {
  // With no keychain handle the item goes to the login keychain.
  MemoryKeychain* target = &keychains().login;
  if (keychain) {
    auto found = keychains().created.find(keychain->path);
    if (found == keychains().created.end()) return;  // deleted or never made
    target = &found->second;
  } else {
    // Seeding the login keychain makes it exist; otherwise the store's placeOf would report it
    // missing and later reads would find nothing.
    state().login.exists = true;
  }
  // Without an access object: entries open to any application.
  std::string blob = keychain::serializeAccess(access ? *access : keychain::newAccess("", nullptr));
  // The item keeps both the parsed entries, for tests to inspect, and the serialized blob, which
  // the store's read hands to the services' gate.
  Item item{std::string(itemClass), std::string(service),
            std::string(account),   data.copy(),
            entriesOf(blob),        blob};
  // A second put with the same class, service and account replaces the earlier item.
  target->items[{item.itemClass, item.service, item.account}] = std::move(item);
}

// The pointer refers to a std::map node. It stays valid until that item or its keychain is erased,
// or until reset().
const Item* findItem(std::string_view service, std::string_view account,
                     const SecKeychainRef& keychain, std::string_view itemClass) {
  const MemoryKeychain* target = &keychains().login;
  if (keychain) {
    auto found = keychains().created.find(keychain->path);
    // A path that is not registered, whether deleted or never made, gives null. The login keychain
    // is searched whether or not it exists.
    if (found == keychains().created.end()) return nullptr;
    target = &found->second;
  }
  auto item =
      target->items.find({std::string(itemClass), std::string(service), std::string(account)});
  return item == target->items.end() ? nullptr : &item->second;
}

// An unknown path counts as 0 items rather than failing.
std::size_t itemCount(const SecKeychainRef& keychain) {
  if (!keychain) return keychains().login.items.size();
  auto found = keychains().created.find(keychain->path);
  return found == keychains().created.end() ? 0 : found->second.items.size();
}

// The std::less<> comparator on created lets find take the string_view without building a
// std::string.
bool keychainExists(std::string_view path) {
  return keychains().created.find(path) != keychains().created.end();
}

std::string keychainPath(const SecKeychainRef& keychain) {
  return keychain ? keychain->path : "";
}

// The login keychain's lock lives in state().login and each created keychain's lock lives in its
// MemoryKeychain, so both places have to be set.
void lockAll() {
  state().login.locked = true;
  for (auto& [path, keychain] : keychains().created) keychain.locked = true;
}

// Reads the live access object, so changes made later by SecACLSetContents show up here.
std::vector<AclEntry> aclEntries(const SecAccessRef& access) {
  std::vector<AclEntry> entries;
  if (access) {
    for (const SecACLRef& acl : access->entries) entries.push_back(entryOf(*acl));
  }
  return entries;
}

// Returns copies in recording order, including calls made from inside hooks.
std::vector<Call> callsOf(std::string_view operation) {
  std::vector<Call> found;
  for (const Call& call : state().calls) {
    if (call.operation == operation) found.push_back(call);
  }
  return found;
}

}  // namespace fake::security

using namespace fake::security;

// Each operation is recorded and may be told to fail; otherwise the request goes to the real
// keychain services, over the in-memory store.

OSStatus SecItemAdd(const SecDictionary& attributes, SecValue* result) {
  // The call is recorded before the hook runs, so any calls the hook makes appear after this one.
  // resultGiven notes whether a result destination was passed.
  std::size_t call = record("SecItemAdd", describeDictionary(attributes), result != nullptr);
  // The hook runs even when an itemAdd failure is set.
  if (state().failures.beforeItemAdd) state().failures.beforeItemAdd();
  if (state().failures.itemAdd) return finish(call, *state().failures.itemAdd);
  return finish(call, services::itemAdd(attributes, result));
}

OSStatus SecItemCopyMatching(const SecDictionary& query, SecValue* result) {
  std::size_t call = record("SecItemCopyMatching", describeDictionary(query), result != nullptr);
  // The result is cleared first, so every failure path leaves monostate in it unless it is
  // overwritten below.
  if (result != nullptr) *result = std::monostate{};
  const bool* returnData = query.get<bool>(kSecReturnData);
  // Data counts as wanted only when kSecReturnData is true and there is somewhere to put it.
  const bool wantsData = returnData != nullptr && *returnData && result != nullptr;
  const Failures& failures = state().failures;
  // If copyMatching is also set, it wins over copyMatchingNonData.
  if (wantsData && failures.copyMatchingNonData && !failures.copyMatching) {
    *result = std::string("not data");
    return finish(call, errSecSuccess);
  }
  // For example, a length of 4 puts four 0x41 bytes in the result. A length of 0 gives empty data.
  if (wantsData && failures.copyMatchingDataLength) {
    SecureBytes data(*failures.copyMatchingDataLength);
    for (std::size_t i = 0; i < data.size(); ++i) data.data()[i] = 0x41;
    *result = std::move(data);
  }
  // Both set: a component that fails the read yet hands data back.
  if (failures.copyMatching) return finish(call, *failures.copyMatching);
  // This returns success without consulting the services, so any stored item is ignored.
  if (wantsData && failures.copyMatchingDataLength) return finish(call, errSecSuccess);
  return finish(call, services::itemCopyMatching(query, result));
}

OSStatus SecAccessCreate(std::string_view descriptor, const SecTrustedApplicationList* trustedList,
                         SecAccessRef* accessRef) {
  std::size_t call =
      record("SecAccessCreate", {{"descriptor", std::string(descriptor)},
                                 {"trustedList", describeApplications(trustedList)}});
  // A null destination is rejected before anything else happens, including the configured
  // failures.
  if (accessRef == nullptr) return finish(call, errSecParam);
  *accessRef = nullptr;
  if (state().failures.accessCreate) return finish(call, *state().failures.accessCreate);
  // Success with the handle left null, as set just above.
  if (state().failures.accessCreateWithoutObject) return finish(call, errSecSuccess);
  OSStatus status = services::accessCreate(descriptor, trustedList, accessRef);
  // The default of 1 leaves the services' list unchanged. A value of 3 replaces the last entry
  // with three copies of it. A value of 0, or any negative value, removes it, which leaves no
  // decrypting entry.
  if (status == errSecSuccess && state().failures.decryptEntries != 1) {
    // The last entry is the one that decrypts: as many separate ones as asked for.
    auto& entries = (*accessRef)->entries;
    // The entry is copied by value before pop_back, which may drop the last owner of the shared
    // object.
    const OpaqueSecACL use = *entries.back();
    entries.pop_back();
    for (int i = 0; i < state().failures.decryptEntries; ++i) {
      // Each copy is its own object, so SecACLSetContents on one copy leaves the others unchanged.
      entries.push_back(std::make_shared<OpaqueSecACL>(use));
    }
  }
  return finish(call, status);
}

SecValue SecAccessCopyMatchingACLList(const SecAccessRef& access, CFStringRef authorization) {
  std::size_t call = record(
      "SecAccessCopyMatchingACLList",
      {{"access", access ? "<access>" : "<null>"}, {"authorization", std::string(authorization)}});
  // These modes return before any argument check, and the recorded call keeps status 0.
  switch (state().failures.aclList) {
    case Failures::AclList::null:
      return {};
    case Failures::AclList::notAList:
      return std::string("not a list");
    case Failures::AclList::empty:
      return std::vector<SecACLRef>{};
    case Failures::AclList::normal:
      break;
  }
  if (!access) finish(call, errSecParam);
  return services::accessCopyMatchingACLList(access, authorization);
}

OSStatus SecACLSetContents(const SecACLRef& acl, const SecTrustedApplicationList* applicationList,
                           std::string_view description, SecKeychainPromptSelector promptSelector) {
  std::size_t call =
      record("SecACLSetContents", {{"acl", acl ? "<acl>" : "<null>"},
                                   {"applications", describeApplications(applicationList)},
                                   {"description", std::string(description)},
                                   {"selector", std::to_string(promptSelector)}});
  const auto& failures = state().failures;
  // The current call is already recorded, so the count is 1-based: on the first call it is 1. With
  // setContentsFailsOnCall set to 2, only the second call fails, and the services are never
  // reached, so that entry stays unchanged.
  if (failures.setContentsFailsOnCall &&
      static_cast<int>(callsOf("SecACLSetContents").size()) == *failures.setContentsFailsOnCall) {
    return finish(call, failures.setContentsStatus);
  }
  return finish(call, services::aclSetContents(acl, applicationList, description, promptSelector));
}

OSStatus SecKeychainCreate(const char* pathName, std::uint32_t passwordLength, const void* password,
                           bool promptUser, const SecAccessRef* initialAccess,
                           SecKeychainRef* keychain) {
  // Only the password length is recorded, never the password itself.
  std::size_t call =
      record("SecKeychainCreate",
             {{"path", pathName ? pathName : "<null>"},
              {"passwordLength", std::to_string(passwordLength)},
              {"promptUser", promptUser ? "true" : "false"},
              {"initialAccess", initialAccess && *initialAccess ? "<access>" : "<null>"}});
  // The handle is cleared first, so every failure leaves it null.
  if (keychain != nullptr) *keychain = nullptr;
  if (state().failures.keychainCreate) return finish(call, *state().failures.keychainCreate);
  OSStatus status = services::keychainCreate(pathName, passwordLength, password, promptUser,
                                             initialAccess, keychain);
  if (status != errSecSuccess) return finish(call, status);
  // The password is kept only after the keychain was made. A null password is stored as empty
  // bytes.
  state().lastKeychainPassword =
      password != nullptr ? SecureBytes(password, passwordLength) : SecureBytes();
  // The keychain stays registered under its path even though no handle is returned.
  if (state().failures.keychainCreateWithoutHandle) *keychain = nullptr;
  return finish(call, errSecSuccess);
}

OSStatus SecKeychainDelete(const SecKeychainRef& keychainOrArray) {
  std::size_t call = record("SecKeychainDelete", {{"keychain", describeKeychain(keychainOrArray)}});
  // With a failure set, the keychain stays registered.
  if (state().failures.keychainDelete) return finish(call, *state().failures.keychainDelete);
  return finish(call, services::keychainDelete(keychainOrArray));
}

OSStatus SecKeychainSetUserInteractionAllowed(bool allowed) {
  // This call is never finished, so its recorded status is always 0.
  record("SecKeychainSetUserInteractionAllowed", {{"state", allowed ? "true" : "false"}});
  // This field only mirrors the last setting. The store's prompts check
  // keychain::interactionAllowed() in the services, not this field.
  state().interactionAllowed = allowed;
  return services::setUserInteractionAllowed(allowed);
}

OSStatus SecRandomCopyBytes(SecRandomRef rnd, std::size_t count, void* bytes) {
  std::size_t call = record("SecRandomCopyBytes",
                            {{"rnd", rnd == kSecRandomDefault ? "kSecRandomDefault" : "<other>"},
                             {"count", std::to_string(count)}});
  // The configured failure comes before the parameter check and leaves the buffer untouched.
  if (state().failures.randomCopyBytes) return finish(call, *state().failures.randomCopyBytes);
  // A null buffer is accepted when the count is 0.
  if (bytes == nullptr && count != 0) return finish(call, errSecParam);
  auto* out = static_cast<std::uint8_t*>(bytes);
  // Predictable but not constant, so a test can tell two keys apart.
  static std::uint32_t counter = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The counter is advanced by a multiply and an add, wrapping modulo 2^32, and each output byte
    // is its top 8 bits.
    counter = counter * 1664525u + 1013904223u;
    out[i] = static_cast<std::uint8_t>(counter >> 24);
  }
  return finish(call, errSecSuccess);
}
