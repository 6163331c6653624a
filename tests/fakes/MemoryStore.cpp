// The keychain store of the tool's tests: keychains in memory and a scripted user answering
// their prompts. What an access object means is left to the real keychain services in front.
#include "tests/fakes/MemoryStore.h"

#include "platform/keychain/interaction.h"
#include "platform/keychain/keychainStore.h"

namespace fake::security {

MemoryKeychains& keychains() {
  static MemoryKeychains instance;
  return instance;
}

namespace {

using keychain::ItemAddress;
using keychain::ReadNeed;
using keychain::Target;

struct Place {
  std::map<ItemKey, Item>* items;
  bool* locked;
  std::string name;  // for prompts: "login" or the path
};

OSStatus placeOf(Target target, Place& place) {
  if (target == nullptr) {
    if (!state().login.exists) return errSecNoSuchKeychain;
    place = {&keychains().login.items, &state().login.locked, "login"};
    return errSecSuccess;
  }
  auto found = keychains().created.find(target->path);
  if (found == keychains().created.end() || found->second.identity != target->identity) {
    return errSecNoSuchKeychain;
  }
  place = {&found->second.items, &found->second.locked, target->path};
  return errSecSuccess;
}

ItemKey keyOf(const ItemAddress& address) {
  return {address.itemClass, address.service, address.account};
}

UserAnswer nextAnswer() {
  if (state().answers.empty()) return UserAnswer::cancel;
  UserAnswer answer = state().answers.front();
  state().answers.pop_front();
  return answer;
}

// Up to three tries for the keychain password; the keychain is unlocked by the right one.
OSStatus askPassword(const Place& place, const std::string& account) {
  if (!keychain::interactionAllowed()) return errSecInteractionNotAllowed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    state().prompts.push_back({Prompt::Kind::password, place.name, account, attempt > 0});
    switch (nextAnswer()) {
      case UserAnswer::rightPassword:
        *place.locked = false;
        return errSecSuccess;
      case UserAnswer::cancel:
        return errSecUserCanceled;
      case UserAnswer::noPrompt:
        return errSecInteractionNotAllowed;
      default:
        continue;  // not the password
    }
  }
  return errSecAuthFailed;
}

OSStatus askConfirmation(const Place& place, const std::string& account) {
  if (!keychain::interactionAllowed()) return errSecInteractionNotAllowed;
  state().prompts.push_back({Prompt::Kind::confirm, place.name, account, false});
  switch (nextAnswer()) {
    case UserAnswer::allow:
      return errSecSuccess;
    case UserAnswer::noPrompt:
      return errSecInteractionNotAllowed;
    default:  // pinentry reports a refusal and a cancel alike
      return errSecAuthFailed;
  }
}

// A new keychain's password: any typed one will do.
OSStatus askNewPassword(const std::string& name, const std::string& account) {
  if (!keychain::interactionAllowed()) return errSecInteractionNotAllowed;
  state().prompts.push_back({Prompt::Kind::newPassword, name, account, false});
  switch (nextAnswer()) {
    case UserAnswer::rightPassword:
    case UserAnswer::wrongPassword:
      return errSecSuccess;
    case UserAnswer::noPrompt:
      return errSecInteractionNotAllowed;
    default:
      return errSecUserCanceled;
  }
}

class MemoryStore final : public keychain::Store {
 public:
  OSStatus add(Target target, const ItemAddress& address, const SecureBytes& secret,
               const std::string& access) override {
    Place place;
    OSStatus status = placeOf(target, place);
    if (status == errSecNoSuchKeychain && target == nullptr) {
      status = askNewPassword("login", address.account);
      if (status != errSecSuccess) return status;
      state().login = {true, false};
      status = placeOf(target, place);
    }
    if (status != errSecSuccess) return status;
    if (place.items->count(keyOf(address)) != 0) return errSecDuplicateItem;
    if (*place.locked) status = askPassword(place, address.account);
    if (status != errSecSuccess) return status;
    (*place.items)[keyOf(address)] = Item{address.itemClass, address.service,   address.account,
                                          secret.copy(),     entriesOf(access), access};
    return errSecSuccess;
  }

  OSStatus find(Target target, const ItemAddress& address) override {
    Place place;
    OSStatus status = placeOf(target, place);
    if (status == errSecNoSuchKeychain && target == nullptr) return errSecItemNotFound;
    if (status != errSecSuccess) return status;
    return place.items->count(keyOf(address)) != 0 ? errSecSuccess : errSecItemNotFound;
  }

  OSStatus read(Target target, const ItemAddress& address, keychain::ReadGate gate,
                SecureBytes& secret) override {
    OSStatus status = find(target, address);
    Place place;
    if (status == errSecSuccess) status = placeOf(target, place);
    if (status != errSecSuccess) return status;
    const Item& item = place.items->at(keyOf(address));
    ReadNeed need = ReadNeed::nothing;
    status = gate(item.accessBlob, need);
    if (status != errSecSuccess) return status;
    if (need == ReadNeed::password || *place.locked) {
      status = askPassword(place, address.account);
    } else if (need == ReadNeed::confirmation) {
      status = askConfirmation(place, address.account);
    }
    if (status == errSecSuccess) secret = item.data.copy();
    return status;
  }

  OSStatus createKeychain(const std::string& path, const SecureBytes* password,
                          OpaqueSecKeychain& made) override {
    if (keychains().created.count(path) != 0) return errSecDuplicateKeychain;
    if (password == nullptr) {
      OSStatus status = askNewPassword(path, "");
      if (status != errSecSuccess) return status;
    }
    static int madeSoFar = 0;
    const std::string identity = std::to_string(++madeSoFar);
    keychains().created[path] = MemoryKeychain{identity, false, {}};
    made = OpaqueSecKeychain{path, identity};
    return errSecSuccess;
  }

  OSStatus deleteKeychain(const OpaqueSecKeychain& keychain) override {
    Place place;
    OSStatus status = placeOf(&keychain, place);
    if (status == errSecSuccess) keychains().created.erase(keychain.path);
    return status;
  }
};

}  // namespace

}  // namespace fake::security

keychain::Store& keychain::keychainStore() {
  static fake::security::MemoryStore store;
  return store;
}
