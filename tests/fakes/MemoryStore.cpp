// The keychain store of the tool's tests: keychains in memory and a scripted user answering
// their prompts. What an access object means is left to the real keychain services in front.
#include "tests/fakes/MemoryStore.h"

#include "platform/keychain/interaction.h"
#include "platform/keychain/keychainStore.h"

namespace fake::security {

// A single static shared with FakeSecurity's helpers, which reset() replaces as a whole.
MemoryKeychains& keychains() {
  static MemoryKeychains instance;
  return instance;
}

namespace {

using keychain::ItemAddress;
using keychain::ReadNeed;
using keychain::Status;
using keychain::Target;

// Points either at the login items and state().login.locked, or into a created keychain's map
// entry. It is valid only until that map changes.
struct Place {
  std::map<ItemKey, Item>* items;
  bool* locked;
  std::string name;  // for prompts: "login" or the path
};

// A null target means the login keychain, and only while state().login.exists. A named target must
// be registered with the same identity, so an old handle fails even after the same path is created
// again, because the new keychain gets a new identity.
Status placeOf(Target target, Place& place) {
  if (target == nullptr) {
    if (!state().login.exists) return Status::noKeychain;
    place = {&keychains().login.items, &state().login.locked, "login"};
    return Status::ok;
  }
  auto found = keychains().created.find(target->path);
  if (found == keychains().created.end() || found->second.identity != target->identity) {
    return Status::noKeychain;
  }
  place = {&found->second.items, &found->second.locked, target->path};
  return Status::ok;
}

ItemKey keyOf(const ItemAddress& address) {
  return {address.itemClass, address.service, address.account};
}

UserAnswer nextAnswer() {
  // When the script runs out, the user cancels.
  if (state().answers.empty()) return UserAnswer::cancel;
  UserAnswer answer = state().answers.front();
  state().answers.pop_front();
  return answer;
}

// Up to three tries for the keychain password; the keychain is unlocked by the right one.
Status askPassword(const Place& place, const std::string& account) {
  // With interaction disallowed, no prompt is recorded at all.
  if (!keychain::interactionAllowed()) return Status::cannotAsk;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The error flag is set from the second try on. For example, the script [wrongPassword,
    // wrongPassword, rightPassword] records three prompts, the last two flagged, and unlocks the
    // keychain.
    state().prompts.push_back({Prompt::Kind::password, place.name, account, attempt > 0});
    switch (nextAnswer()) {
      case UserAnswer::rightPassword:
        *place.locked = false;
        return Status::ok;
      case UserAnswer::cancel:
        return Status::cancelled;
      case UserAnswer::noPrompt:
        return Status::cannotAsk;
      // Any other answer, including allow or deny, counts as a wrong password. Three of them end
      // in notAuthorized.
      default:
        continue;  // not the password
    }
  }
  return Status::notAuthorized;
}

// One confirmation prompt. Anything but allow or noPrompt is refused, including wrongPassword and
// an exhausted script.
Status askConfirmation(const Place& place, const std::string& account) {
  if (!keychain::interactionAllowed()) return Status::cannotAsk;
  state().prompts.push_back({Prompt::Kind::confirm, place.name, account, false});
  switch (nextAnswer()) {
    case UserAnswer::allow:
      return Status::ok;
    case UserAnswer::noPrompt:
      return Status::cannotAsk;
    default:  // pinentry reports a refusal and a cancel alike
      return Status::notAuthorized;
  }
}

// A new keychain's password: any typed one will do.
Status askNewPassword(const std::string& name, const std::string& account) {
  // The prompt is recorded under the given name, "login" or the new keychain's path, with no error
  // flag.
  if (!keychain::interactionAllowed()) return Status::cannotAsk;
  state().prompts.push_back({Prompt::Kind::newPassword, name, account, false});
  switch (nextAnswer()) {
    case UserAnswer::rightPassword:
    case UserAnswer::wrongPassword:
      return Status::ok;
    case UserAnswer::noPrompt:
      return Status::cannotAsk;
    // A cancel, allow, deny or an exhausted script all count as cancelled.
    default:
      return Status::cancelled;
  }
}

// The store registered with keychain::keychainStore(). Items live in keychains(), and prompts are
// answered from state().answers.
class MemoryStore final : public keychain::Store {
 public:
  Status add(Target target, const ItemAddress& address, const SecureBytes& secret,
             const std::string& access) override {
    Place place;
    Status status = placeOf(target, place);
    // Only the login keychain is created on demand by an add. A missing created keychain stays
    // noKeychain.
    if (status == Status::noKeychain && target == nullptr) {
      status = askNewPassword("login", address.account);
      if (status != Status::ok) return status;
      // After the new password the login keychain exists and is unlocked, so no unlock prompt
      // follows.
      state().login = {true, false};
      status = placeOf(target, place);
    }
    if (status != Status::ok) return status;
    // The duplicate check comes before the unlock, so a duplicate in a locked keychain gives
    // itemExists without a prompt.
    if (place.items->count(keyOf(address)) != 0) return Status::itemExists;
    if (*place.locked) status = askPassword(place, address.account);
    if (status != Status::ok) return status;
    (*place.items)[keyOf(address)] = Item{address.itemClass, address.service,   address.account,
                                          secret.copy(),     entriesOf(access), access};
    return Status::ok;
  }

  // Never prompts and ignores the lock. A missing login keychain reports noItem rather than
  // noKeychain.
  Status find(Target target, const ItemAddress& address) override {
    Place place;
    Status status = placeOf(target, place);
    if (status == Status::noKeychain && target == nullptr) return Status::noItem;
    if (status != Status::ok) return status;
    return place.items->count(keyOf(address)) != 0 ? Status::ok : Status::noItem;
  }

  Status read(Target target, const ItemAddress& address, keychain::ReadGate gate,
              SecureBytes& secret) override {
    // Goes through find first, so a missing login keychain also reads as noItem.
    Status status = find(target, address);
    Place place;
    if (status == Status::ok) status = placeOf(target, place);
    if (status != Status::ok) return status;
    const Item& item = place.items->at(keyOf(address));
    ReadNeed need = ReadNeed::nothing;
    // The services' gate looks at the stored blob and sets need, or fails the read outright.
    status = gate(item.accessBlob, need);
    if (status != Status::ok) return status;
    // A required password and a locked keychain lead to the same single password prompt. That
    // prompt also stands in for a confirmation.
    if (need == ReadNeed::password || *place.locked) {
      status = askPassword(place, address.account);
    } else if (need == ReadNeed::confirmation) {
      status = askConfirmation(place, address.account);
    }
    // The secret is written only on success.
    if (status == Status::ok) secret = item.data.copy();
    return status;
  }

  Status createKeychain(const std::string& path, const SecureBytes* password,
                        OpaqueSecKeychain& made) override {
    // A registered path fails before any prompt.
    if (keychains().created.count(path) != 0) return Status::keychainExists;
    // Without a password the user is asked for one. A passed password is not checked.
    if (password == nullptr) {
      Status status = askNewPassword(path, "");
      if (status != Status::ok) return status;
    }
    // The static counter survives reset(), so identities never repeat within a process.
    static int madeSoFar = 0;
    const std::string identity = std::to_string(++madeSoFar);
    // A new keychain starts unlocked and empty.
    keychains().created[path] = MemoryKeychain{identity, false, {}};
    made = OpaqueSecKeychain{path, identity};
    return Status::ok;
  }

  Status deleteKeychain(const OpaqueSecKeychain& keychain) override {
    Place place;
    // placeOf's identity check means a stale handle is refused and nothing is erased.
    Status status = placeOf(&keychain, place);
    if (status == Status::ok) keychains().created.erase(keychain.path);
    return status;
  }
};

}  // namespace

}  // namespace fake::security

// The store the keychain services run over in these tests: one static MemoryStore.
keychain::Store& keychain::keychainStore() {
  static fake::security::MemoryStore store;
  return store;
}
