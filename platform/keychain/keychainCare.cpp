// Listing and deletion for the keychain's owner (the password change is in
// keychainPasswordChange.cpp). No transaction is held open
// across a prompt or the KDF: each write re-reads what it changes inside its own transaction.
#include "platform/keychain/keychainCare.h"

#include "Ferrowick/keystore/Security.h"
#include "platform/keychain/keychainSchema.h"
#include "platform/keychain/keychainStatement.h"
#include "platform/keychain/keychainUnlock.h"

namespace keychain::care {

namespace {

Status openWithRecord(const std::string& path, FolderRule rule, Database& database,
                      KeychainRecord& record) {
  Status status = openKeychain(path, rule, database);
  if (status == Status::ok) status = readKeychainRecord(database.get(), record);
  return status;
}

// Runs `write` inside BEGIN IMMEDIATE, after checking that the keychain record is still the one
// the password was checked against. The write comes after a prompt: what was planted beside
// the file meanwhile is checked first. A failure after the commit point (releasing the lock,
// say) leaves the change in the file: then `landed` (which reads the file) decides, and the
// change is reported done, since the owner must go on from what the file now holds.
template <class Write, class Landed>
Status writeUnderRecord(sqlite3* db, const KeychainRecord& expected, Write write, Landed landed) {
  Status status = prepareWrite(db);
  if (status == Status::ok) status = exec(db, "BEGIN IMMEDIATE");
  if (status != Status::ok) return status;
  KeychainRecord now;
  // A file put in place of this one meanwhile (a password change, a restore) is not written.
  status = checkStillInPlace(db);
  if (status == Status::ok) status = readKeychainRecord(db, now);
  if (status == Status::ok && now != expected) status = Status::notAuthorized;
  if (status == Status::ok) status = write();
  if (status != Status::ok) {
    exec(db, "ROLLBACK");
    return status;
  }
  status = exec(db, "COMMIT");
  if (status == Status::ok) return status;
  exec(db, "ROLLBACK");
  return landed() ? Status::ok : status;
}

}  // namespace

bool CheckReport::allWell() const {
  for (const Finding& finding : findings) {
    if (!finding.ok) return false;
  }
  return true;
}

Status listItems(const std::string& path, FolderRule rule, const std::string& firstService,
                 std::vector<ItemSummary>& items) {
  Database database;
  Status status = openKeychain(path, rule, database);
  if (status != Status::ok) return status;
  Statement select(database.get(),
                   "SELECT class, service, account, created FROM item "
                   "ORDER BY service <> ?1, service, account, class");
  select.bindBlob(1, firstService);
  for (;;) {
    int result = select.step();
    if (result == SQLITE_DONE) return Status::ok;
    if (result != SQLITE_ROW) return statusOf(result);
    items.push_back({select.blob(0), select.blob(1), select.blob(2), select.integer(3)});
  }
}

Status deleteItem(const std::string& path, FolderRule rule, const std::string& service,
                  const std::string& account) {
  Database database;
  KeychainRecord record;
  Status status = openWithRecord(path, rule, database, record);
  if (status != Status::ok) return status;
  const std::string itemClass(kSecClassGenericPassword);
  const ItemKey key{itemClass, service, account};
  bool found = false;
  status = itemExists(database.get(), key, found);
  if (status != Status::ok) return status;
  if (!found) return Status::noItem;
  SecureBytes unlocked;
  status = unlockWithPrompts(
      {path, account,
       "Ferrowick 将从钥匙串“" + displayPath(path) + "”删除设备密钥“" + displayText(account) +
           "”。此操作无法撤销。\n\n请输入钥匙串密码以确认。"},
      PasswordPurpose::read, record, unlocked);
  if (status != Status::ok) return status;
  sqlite3* db = database.get();
  return writeUnderRecord(
      db, record,
      [&]() -> Status {
        Statement remove(db, "DELETE FROM item WHERE class = ?1 AND service = ?2 AND account = ?3");
        remove.bindBlob(1, key.itemClass);
        remove.bindBlob(2, key.service);
        remove.bindBlob(3, key.account);
        int result = remove.step();
        if (result != SQLITE_DONE) return statusOf(result);
        return sqlite3_changes(db) == 1 ? Status::ok : Status::noItem;
      },
      [&] {
        bool stillThere = true;
        return itemExists(db, key, stillThere) == Status::ok && !stillThere;
      });
}

}  // namespace keychain::care
