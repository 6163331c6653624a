// The store under the keychain services: the few typed requests the services make of whatever
// keeps the items. The services (secItem.cpp, secKeychain.cpp) read the platform's dictionaries
// and decide what an item's access object asks for; a store keeps keychains and items, asks the
// owner for passwords and confirmations, and never looks inside an access object. The SQLite
// keychain is the store of the binary (keychainFileStore.cpp); the tests have one in memory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "Ferrowick/Foundation.h"
#include "platform/keychain/keychainStatus.h"

// A keychain made by SecKeychainCreate, as its store recognises it.
struct OpaqueSecKeychain {
  std::string path;      // as the store names it (absolute for files)
  std::string identity;  // tells it from a keychain made later at the same path
  bool deleted = false;
  // The file this process created at `path` (zero otherwise): where SQLite can't be given the
  // file (no /proc), deleting it checks that it is still this very file instead.
  dev_t device = 0;
  ino_t inode = 0;
};

namespace keychain {

struct ItemAddress {
  std::string itemClass;
  std::string service;
  std::string account;
};

// What the owner must give before an item's secret is read.
enum class ReadNeed {
  nothing,       // only an unlock, if the keychain is locked
  confirmation,  // an allow/deny answer (an unlock prompt serves as one)
  password,      // the keychain password, every time
};

// The services' judgement of an item's stored access object: a status to end the read with, or
// what the owner must give.
using ReadGate = Status (*)(std::string_view access, ReadNeed& need);

// A keychain a request is aimed at: null for the login keychain; otherwise a live handle (the
// services refuse a null or deleted one before a store sees it).
using Target = const OpaqueSecKeychain*;

class Store {
 public:
  virtual ~Store() = default;

  // Stores a new item with its serialized access object. The login keychain is made on its first
  // add, asking the owner for a new password. A duplicate is refused (Status::itemExists)
  // before anything is asked; then a locked keychain is unlocked.
  virtual Status add(Target target, const ItemAddress& address, const SecureBytes& secret,
                     const std::string& access) = 0;

  // Status::ok when the item exists, Status::noItem when it (or the login keychain)
  // doesn't. Never asks, never unlocks.
  virtual Status find(Target target, const ItemAddress& address) = 0;

  // The item's secret, once `gate` has allowed the read and the owner has given what it needs.
  virtual Status read(Target target, const ItemAddress& address, ReadGate gate,
                      SecureBytes& secret) = 0;

  // A new, unlocked keychain at `path`, protected by `password` (null: ask the owner for one).
  // Status::keychainExists when something is at `path` already.
  virtual Status createKeychain(const std::string& path, const SecureBytes* password,
                                OpaqueSecKeychain& made) = 0;

  virtual Status deleteKeychain(const OpaqueSecKeychain& keychain) = 0;
};

// The store this program is linked with.
Store& keychainStore();

}  // namespace keychain
