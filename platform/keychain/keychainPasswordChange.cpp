// Changing a keychain's password gives it a new key K. Rules this file keeps:
// - every item is sealed anew under the new K, and the new wrapped K and the items reach the
//   disk together, as a new file renamed over the old one: a kill or a power loss leaves the old
//   keychain or the new one, whole;
// - nothing of the old keychain is written anywhere: no journal, no copy (the old file is
//   only read, and once nobody holds it any more, overwritten with zeros before it is let go);
// - an item that fails authentication under the old K is never sealed anew: that would pass an
//   alteration off as the owner's;
// - no lock is held across a prompt or the KDF.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/files/fileBasics.h"
#include "platform/keychain/keychainBeside.h"
#include "platform/keychain/keychainCare.h"
#include "platform/keychain/keychainPlacement.h"
#include "platform/keychain/keychainSchema.h"
#include "platform/keychain/keychainStatement.h"
#include "platform/keychain/keychainUnlock.h"

namespace keychain::care {

namespace {

struct StoredItem {
  std::int64_t id = 0;
  ItemRecord record;
  std::int64_t created = 0;
};

// The new keychain record: the same keychain (uuid), a new K wrapped under `password` with a new
// salt and parameters no weaker than the default.
Status wrapNewKey(const SecureBytes& password, const KeychainRecord& old, KeychainRecord& changed,
                  SecureBytes& key) {
  changed.uuid = old.uuid;
  changed.kdf = strengthenedKdfParams(old.kdf);
  return wrapFreshKey(password, changed, key);
}

Status readItems(sqlite3* db, std::vector<StoredItem>& items) {
  Statement select(db,
                   "SELECT id, uuid, class, service, account, access, nonce, secret, created "
                   "FROM item ORDER BY id");
  for (;;) {
    const int result = select.step();
    if (result == SQLITE_DONE) return Status::ok;
    if (result != SQLITE_ROW) return statusOf(result);
    StoredItem item{select.integer(0),
                    {select.blob(1), select.blob(2), select.blob(3), select.blob(4), select.blob(5),
                     select.blob(6), select.blob(7)},
                    select.integer(8)};
    if (!wellFormed(item.record)) return Status::keychainRefused;
    items.push_back(std::move(item));
  }
}

// Each item's secret opened under `oldKey` and sealed under `newKey`, with the same identity.
Status sealAnew(std::vector<StoredItem>& items, const std::string& keychainUuid,
                const SecureBytes& oldKey, const SecureBytes& newKey) {
  for (StoredItem& item : items) {
    ItemRecord& r = item.record;
    const std::string ad =
        itemAssociatedData(keychainUuid, r.uuid, r.itemClass, r.service, r.account, r.access);
    SecureBytes secret;
    if (!open(oldKey, r.secret, r.nonce, ad, secret)) return Status::itemAltered;
    r.secret = seal(newKey, secret, ad, r.nonce);
  }
  return Status::ok;
}

// The bytes of the new keychain file, built in memory (no journal anywhere).
Status buildImage(const KeychainRecord& contents, const std::vector<StoredItem>& items,
                  std::string& image) {
  sqlite3* db = nullptr;
  int result =
      sqlite3_open_v2("changed-keychain", &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE, "memdb");
  Database database(db);
  if (result != SQLITE_OK) return statusOf(result);
  Status status = configureNewDatabase(db);
  if (status == Status::ok) status = writeSchema(db, contents);
  if (status == Status::ok) status = exec(db, "BEGIN");
  if (status != Status::ok) return status;
  for (const StoredItem& item : items) {
    Statement insert(db,
                     "INSERT INTO item(id, uuid, class, service, account, access, nonce, secret, "
                     "created) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    insert.bindInteger(1, item.id);
    insert.bindBlob(2, item.record.uuid);
    insert.bindBlob(3, item.record.itemClass);
    insert.bindBlob(4, item.record.service);
    insert.bindBlob(5, item.record.account);
    insert.bindBlob(6, item.record.access);
    insert.bindBlob(7, item.record.nonce);
    insert.bindBlob(8, item.record.secret);
    insert.bindInteger(9, item.created);
    result = insert.step();
    if (result != SQLITE_DONE) return statusOf(result);
  }
  status = exec(db, "COMMIT");
  if (status != Status::ok) return status;
  return serializeDatabase(db, image);
}

// Overwrites the replaced file with zeros, so its blocks don't keep the old wrapped key and
// secrets once freed; only when no run holds it any more (each holds a shared flock while it
// has the keychain open). Best effort: the change is made whatever happens here.
void wipeReplaced(int fd) {
  struct stat info;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &info) != 0 || info.st_nlink != 0) return;
  const std::string zeros(64 * 1024, '\0');
  for (off_t at = 0; at < info.st_size;) {
    const std::size_t size = static_cast<std::size_t>(
        std::min<off_t>(info.st_size - at, static_cast<off_t>(zeros.size())));
    const ssize_t written = pwrite(fd, zeros.data(), size, at);
    if (written <= 0) return;
    at += written;
  }
  fdatasync(fd);
}

// Replaces the keychain `database` has open (checked against `expected`) with the one holding
// `items` sealed anew under `newKey`, wrapped as `changed`. Closes `database`.
Status replaceKeychain(Database& database, const KeychainRecord& expected,
                       const SecureBytes& oldKey, const KeychainRecord& changed,
                       const SecureBytes& newKey) {
  sqlite3* db = database.get();
  Status status = prepareWrite(db);
  if (status != Status::ok) return status;
  const std::string file(sqlite3_db_filename(db, "main"));
  const std::string name = nameOf(file);
  // The folder SQLite reached the file through, by its descriptor.
  files::UniqueFd folder(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return Status::ioFailed;
  // Readers wait until the new file is in place; a writer that gets in afterwards finds its
  // file replaced and writes nothing.
  status = exec(db, "BEGIN EXCLUSIVE");
  if (status != Status::ok) return status;
  files::UniqueFd old;
  auto underLock = [&]() -> Status {
    KeychainRecord now;
    std::vector<StoredItem> items;
    std::string image;
    Status s = checkStillInPlace(db);
    if (s == Status::ok) s = readKeychainRecord(db, now);
    if (s == Status::ok && now != expected) s = Status::notAuthorized;
    if (s == Status::ok) s = readItems(db, items);
    if (s == Status::ok) s = sealAnew(items, changed.uuid, oldKey, newKey);
    if (s == Status::ok) s = buildImage(changed, items, image);
    // Under the exclusive lock SQLite has rolled back any journal of its own: one still beside
    // the file was planted, unless it is a cold leftover, which rolls nothing back.
    if (s == Status::ok && journalBeside(folder.get(), name) == Journal::other) {
      s = Status::keychainRefused;
    }
    if (s != Status::ok) return s;
    // Kept open until the connection is closed: closing another descriptor of the file while
    // SQLite holds its locks would drop them.
    old = files::UniqueFd(
        openat(folder.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return replaceFile(folder.get(), name, image);
  };
  status = underLock();
  // Nothing was written to the old file: this only lets its lock go.
  exec(db, "ROLLBACK");
  database = Database();
  if (status == Status::ok && old.get() >= 0) wipeReplaced(old.get());
  return status;
}

}  // namespace

Status changePassword(const std::string& path, FolderRule rule) {
  Database database;
  KeychainRecord record;
  Status status = openKeychain(path, rule, database);
  if (status == Status::ok) status = readKeychainRecord(database.get(), record);
  if (status != Status::ok) return status;
  SecureBytes oldKey;
  const std::string shown = "“" + displayPath(path) + "”";
  status =
      unlockWithPrompts({path, "", "要更改钥匙串" + shown + "的密码。\n\n请输入当前的钥匙串密码。"},
                        PasswordPurpose::read, record, oldKey);
  if (status != Status::ok) return status;
  SecureBytes password;
  status = askNewKeychainPassword(
      {path, "",
       "请为钥匙串" + shown +
           "设置新密码。以后读取其中的项目时都需要输入这个新密码，旧密码将不再有效。"},
      password);
  if (status != Status::ok) return status;
  KeychainRecord changed;
  SecureBytes newKey;
  status = wrapNewKey(password, record, changed, newKey);
  if (status == Status::ok) status = replaceKeychain(database, record, oldKey, changed, newKey);
  if (status == Status::ok) rememberKey(changed.uuid, newKey);
  return status;
}

}  // namespace keychain::care
