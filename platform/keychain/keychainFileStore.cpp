// The keychain store of the binary: one SQLite file per keychain. Rules this file keeps:
// - finding an item is one indexed SELECT: no unlock, no prompt, no KDF;
// - an add checks for a duplicate before it asks anything, and the UNIQUE constraint still
//   decides a race;
// - no transaction is open across a prompt or the KDF;
// - of several runs that find no login keychain, one asks for its new password at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/keychain/keychainBeside.h"
#include "platform/keychain/keychainCreation.h"
#include "platform/keychain/keychainHandle.h"
#include "platform/keychain/keychainPaths.h"
#include "platform/keychain/keychainStore.h"
#include "platform/keychain/keychainUnlock.h"

namespace keychain {

namespace {

ItemKey keyOf(const ItemAddress& address) {
  return {address.itemClass, address.service, address.account};
}

// The first add of a user's first run: ask for a new password and create the file. Of several
// first runs at once, one asks and the others wait for it without a prompt of their own: they
// take an exclusive flock on the keychain's folder in turn, and whoever gets it looks again.
// The keychain made meanwhile is used (the caller asks only to unlock it); none, because its
// making was cancelled or failed, and this run asks afresh. The maker keeps the lock until its
// first item is in, so a run waiting to add the same name finds it and asks nothing. Where a
// file got there some other way (a restore, say), the typed password is tried on it.
Status createLoginKeychain(const std::string& path, const ItemAddress& address,
                           OpenKeychain& keychain) {
  // Held from here on: the folders may be swapped while the prompt is open.
  files::UniqueFd folder;
  Status status = holdLoginFolder(path, true, folder);
  if (status != Status::ok) return status;
  const std::string name = path.substr(path.rfind('/') + 1);
  // A descriptor of its own: the lock goes when it closes, at the latest when the run ends.
  files::UniqueFd lock(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) return Status::ioFailed;
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Status::ioFailed;
  }
  status = openKeychainIn(folder.get(), name, keychain.database);
  if (status != Status::noKeychain) {
    if (status == Status::ok) {
      status = readKeychainRecord(keychain.database.get(), keychain.record);
    }
    return status;
  }
  // What SQLite would read with the new file refuses it before anything is asked; a journal
  // that can roll nothing back goes (no keychain, so no write, can be using it).
  bool unexamined = false;
  for (const BesideFile& file : filesBeside(folder.get(), name, unexamined)) {
    if (!file.cold || unlinkat(folder.get(), file.name.c_str(), 0) != 0) {
      return Status::keychainRefused;
    }
  }
  if (unexamined) return Status::keychainRefused;
  SecureBytes password;
  status = askNewKeychainPassword({path, address.account}, password);
  if (status != Status::ok) return status;
  KeychainRecord contents;
  SecureBytes key;
  status = makeNewKeychain(password, contents, key);
  if (status != Status::ok) return status;
  status = createKeychainFileIn(folder.get(), name, contents);
  if (status == Status::ok) rememberKey(contents.uuid, key);
  if (status != Status::ok && status != Status::keychainExists) return status;

  status = openKeychainIn(folder.get(), name, keychain.database);
  if (status == Status::ok) status = readKeychainRecord(keychain.database.get(), keychain.record);
  if (status != Status::ok) return status;
  SecureBytes theirs;
  if (!unlockedKey(keychain.record.uuid, theirs) &&
      unwrapKey(password, keychain.record, theirs) == Status::ok) {
    rememberKey(keychain.record.uuid, theirs);
  }
  keychain.creationLock = std::move(lock);
  return Status::ok;
}

// The login keychain; Status::noKeychain when it doesn't exist yet.
Status openLogin(OpenKeychain& keychain) {
  Status status = loginKeychainPath(keychain.path);
  files::UniqueFd folder;
  if (status == Status::ok) status = holdLoginFolder(keychain.path, false, folder);
  if (status != Status::ok) return status;
  return openKeychainIn(folder.get(), keychain.path.substr(keychain.path.rfind('/') + 1),
                        keychain.database);
}

// The keychain of a request, its record read. Status::noKeychain: no login keychain yet.
Status openTarget(Target target, OpenKeychain& keychain) {
  if (target != nullptr) return openHandle(*target, keychain);
  Status status = openLogin(keychain);
  if (status != Status::ok) return status;
  return readKeychainRecord(keychain.database.get(), keychain.record);
}

// K for reading an item, asking whatever the read needs and the lock requires.
Status keyForRead(ReadNeed need, const OpenKeychain& keychain, const std::string& account,
                  SecureBytes& key) {
  const PromptSubject subject{keychain.path, account};
  bool unlocked = unlockedKey(keychain.record.uuid, key);
  switch (need) {
    case ReadNeed::nothing:
      if (unlocked) return Status::ok;
      break;
    case ReadNeed::password:
      break;  // every time, even when unlocked: the password is the confirmation
    case ReadNeed::confirmation:
      if (unlocked) return askConfirmation(subject);
      break;  // the unlock prompt serves as the confirmation too
  }
  return unlockWithPrompts(subject, PasswordPurpose::read, keychain.record, key);
}

class FileStore final : public Store {
 public:
  Status add(Target target, const ItemAddress& address, const SecureBytes& secret,
             const std::string& access) override {
    if (secret.size() > maxSecretBytes) return Status::badRequest;
    if (!cryptoReady()) return Status::unavailable;
    OpenKeychain keychain;
    Status status = openTarget(target, keychain);
    if (status == Status::noKeychain && target == nullptr) {
      status = createLoginKeychain(keychain.path, address, keychain);
    }
    if (status != Status::ok) return status;

    // A doomed add asks nothing.
    bool duplicate = false;
    status = itemExists(keychain.database.get(), keyOf(address), duplicate);
    if (status != Status::ok) return status;
    if (duplicate) return Status::itemExists;

    SecureBytes key;
    if (!unlockedKey(keychain.record.uuid, key)) {
      status = unlockWithPrompts({keychain.path, address.account}, PasswordPurpose::add,
                                 keychain.record, key);
      if (status != Status::ok) return status;
    }
    ItemRecord item;
    item.uuid = randomBytes(uuidBytes);
    item.itemClass = address.itemClass;
    item.service = address.service;
    item.account = address.account;
    item.access = access;
    item.secret = seal(key, secret,
                       itemAssociatedData(keychain.record.uuid, item.uuid, item.itemClass,
                                          item.service, item.account, item.access),
                       item.nonce);
    return insertItem(keychain.database.get(), item, static_cast<std::int64_t>(std::time(nullptr)));
  }

  Status find(Target target, const ItemAddress& address) override {
    OpenKeychain keychain;
    Status status = target ? openHandle(*target, keychain) : openLogin(keychain);
    // No login keychain yet: nothing stored, nothing found.
    if (status == Status::noKeychain && target == nullptr) return Status::noItem;
    if (status != Status::ok) return status;
    bool found = false;
    status = itemExists(keychain.database.get(), keyOf(address), found);
    if (status != Status::ok) return status;
    return found ? Status::ok : Status::noItem;
  }

  Status read(Target target, const ItemAddress& address, ReadGate gate,
              SecureBytes& secret) override {
    if (!cryptoReady()) return Status::unavailable;
    OpenKeychain keychain;
    Status status = target ? openHandle(*target, keychain) : openLogin(keychain);
    if (status == Status::noKeychain && target == nullptr) return Status::noItem;
    if (status != Status::ok) return status;
    sqlite3* db = keychain.database.get();
    ItemRecord item;
    status = readItem(db, keyOf(address), item);
    if (status != Status::ok) return status;
    if (!wellFormed(item)) return Status::keychainRefused;
    if (target == nullptr) {
      status = readKeychainRecord(db, keychain.record);
      if (status != Status::ok) return status;
    }
    ReadNeed need = ReadNeed::nothing;
    status = gate(item.access, need);
    if (status != Status::ok) return status;
    SecureBytes key;
    status = keyForRead(need, keychain, address.account, key);
    if (status != Status::ok) return status;
    std::string ad = itemAssociatedData(keychain.record.uuid, item.uuid, item.itemClass,
                                        item.service, item.account, item.access);
    if (!open(key, item.secret, item.nonce, ad, secret)) return Status::itemAltered;
    return Status::ok;
  }

  Status createKeychain(const std::string& pathName, const SecureBytes* password,
                        OpaqueSecKeychain& made) override {
    if (!cryptoReady()) return Status::unavailable;
    const std::string path = absolutePath(pathName);
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0) return Status::keychainExists;
    Status status = checkFolder(folderOf(path), FolderRule::shared);
    if (status != Status::ok) {
      return status == Status::noKeychain ? Status::unavailable : status;
    }
    SecureBytes asked;
    if (password == nullptr) {
      status = askNewKeychainPassword({path, ""}, asked);
      if (status != Status::ok) return status;
      password = &asked;
    }
    KeychainRecord contents;
    SecureBytes key;
    struct stat placed {};
    status = makeNewKeychain(*password, contents, key);
    if (status == Status::ok) status = createKeychainFile(path, contents, &placed);
    if (status != Status::ok) return status;
    // Unlocked in the process that made it.
    rememberKey(contents.uuid, key);
    made = OpaqueSecKeychain{path, contents.uuid, false, placed.st_dev, placed.st_ino};
    return Status::ok;
  }

  Status deleteKeychain(const OpaqueSecKeychain& handle) override {
    OpenKeychain keychain;
    Status status = openHandle(handle, keychain);
    // Without /proc a keychain can't be opened, but one made by this run (the self-test's
    // fixture) can still be recognised by its file, and must not be left behind.
    if (status == Status::unavailable && handle.inode != 0) {
      return removeCreatedKeychainFile(handle.path, handle.device, handle.inode);
    }
    if (status != Status::ok) return status;
    keychain.database = Database();
    return removeKeychainFile(keychain.path);
  }
};

}  // namespace

Store& keychainStore() {
  static FileStore store;
  return store;
}

}  // namespace keychain
