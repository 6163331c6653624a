/*
 * Checks, creates and reads a keychain file's SQLite tables through Statement and exec from
 * keychainStatement. A new file gets its tables and single keychain row from writeSchema in one
 * transaction; an opened file must pass checkSchema, and its keychain row must pass
 * readKeychainRecord, whose wellFormed checks sizes and KDF bounds. Items are looked up by class,
 * service and account, which the item table keeps unique. insertItem writes one item under the
 * write lock, and only after checkStillInPlace finds the file still under its name.
 */
#include "platform/keychain/keychainSchema.h"

#include <array>

#include "platform/keychain/keychainFile.h"
#include "platform/keychain/keychainStatement.h"

namespace keychain {

namespace {

// CHECK(id = 1) allows one keychain row at most, and STRICT makes SQLite reject a value whose type
// does not match its column's.
constexpr std::string_view keychainTable =
    "CREATE TABLE keychain(id INTEGER PRIMARY KEY CHECK(id = 1), uuid BLOB NOT NULL, "
    "kdf INTEGER NOT NULL, opslimit INTEGER NOT NULL, memlimit INTEGER NOT NULL, "
    "salt BLOB NOT NULL, wrap_nonce BLOB NOT NULL, wrapped_key BLOB NOT NULL) STRICT";
// The two UNIQUE constraints give the autoindexes listed in expectedSchema; inserting a key
// already taken fails with SQLITE_CONSTRAINT_UNIQUE, which statusOf turns into Status::itemExists.
constexpr std::string_view itemTable =
    "CREATE TABLE item(id INTEGER PRIMARY KEY, uuid BLOB NOT NULL UNIQUE, "
    "class BLOB NOT NULL, service BLOB NOT NULL, account BLOB NOT NULL, "
    "access BLOB NOT NULL, nonce BLOB NOT NULL, secret BLOB NOT NULL, "
    "created INTEGER NOT NULL, UNIQUE(class, service, account)) STRICT";

// One row of sqlite_schema as a file made by writeSchema holds it.
struct SchemaRow {
  std::string_view type;
  std::string_view name;
  std::string_view sql;  // empty for the indexes of UNIQUE constraints
};
// In the order checkSchema reads rows: "table" sorts after "index", so type DESC puts the tables
// first, and within a type names ascend ("item" before "keychain"). writeSchema creates the tables
// from these same strings, so their sql compares equal byte for byte.
constexpr std::array<SchemaRow, 4> expectedSchema = {{
    {"table", "item", itemTable},
    {"table", "keychain", keychainTable},
    {"index", "sqlite_autoindex_item_1", ""},
    {"index", "sqlite_autoindex_item_2", ""},
}};

// Fills ?1, ?2 and ?3 of the lookups in itemExists and readItem.
void bindKey(Statement& statement, const ItemKey& key) {
  statement.bindBlob(1, key.itemClass);
  statement.bindBlob(2, key.service);
  statement.bindBlob(3, key.account);
}

}  // namespace

// Compares sqlite_schema row by row with expectedSchema. A row that differs, an extra row or a
// missing row refuses the file, and so does an empty database, which ends with row 0.
Status checkSchema(sqlite3* db) {
  Statement statement(db, "SELECT type, name, sql FROM sqlite_schema ORDER BY type DESC, name");
  std::size_t row = 0;
  for (;;) {
    int result = statement.step();
    if (result == SQLITE_DONE) break;
    if (result != SQLITE_ROW) return statusOf(result);
    // A fifth row, such as a trigger, a view or another index.
    if (row == expectedSchema.size()) return Status::keychainRefused;
    const SchemaRow& expected = expectedSchema[row++];
    // An autoindex's sql is NULL, and blob() returns an empty string for NULL, so it matches the
    // "" in expectedSchema.
    if (statement.blob(0) != expected.type || statement.blob(1) != expected.name ||
        statement.blob(2) != expected.sql) {
      return Status::keychainRefused;
    }
  }
  return row == expectedSchema.size() ? Status::ok : Status::keychainRefused;
}

Status writeSchema(sqlite3* db, const KeychainRecord& contents) {
  // IMMEDIATE takes the write lock at once, so no other connection writes between the steps below.
  Status status = exec(db, "BEGIN IMMEDIATE");
  if (status != Status::ok) return status;
  // Every step runs inside this lambda, so the first failure of any of them leads to the one
  // ROLLBACK below.
  auto write = [&]() -> Status {
    std::string pragmas = "PRAGMA application_id=" + std::to_string(applicationId) +
                          "; PRAGMA user_version=" + std::to_string(formatVersion) + ";";
    Status s = exec(db, pragmas.c_str());
    if (s == Status::ok) s = exec(db, std::string(keychainTable).c_str());
    if (s == Status::ok) s = exec(db, std::string(itemTable).c_str());
    if (s != Status::ok) return s;
    Statement insert(db,
                     "INSERT INTO keychain(id, uuid, kdf, opslimit, memlimit, salt, wrap_nonce, "
                     "wrapped_key) VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bindBlob(1, contents.uuid);
    insert.bindInteger(2, contents.kdf.algorithm);
    // readKeychainRecord refuses a negative opslimit or memlimit when these values are read back.
    insert.bindInteger(3, static_cast<std::int64_t>(contents.kdf.opslimit));
    insert.bindInteger(4, static_cast<std::int64_t>(contents.kdf.memlimit));
    insert.bindBlob(5, contents.salt);
    insert.bindBlob(6, contents.wrapNonce);
    insert.bindBlob(7, contents.wrappedKey);
    int result = insert.step();
    return result == SQLITE_DONE ? Status::ok : statusOf(result);
  };
  status = write();
  if (status != Status::ok) {
    // The rollback's own result is dropped; the step that failed is what is reported.
    exec(db, "ROLLBACK");
    return status;
  }
  return exec(db, "COMMIT");
}

bool wellFormed(const KeychainRecord& record) {
  // The wrapped key is the key followed by its authentication tag, hence keyBytes + tagBytes.
  return record.uuid.size() == uuidBytes && kdfWithinBounds(record.kdf) &&
         record.salt.size() == saltBytes && record.wrapNonce.size() == nonceBytes &&
         record.wrappedKey.size() == keyBytes + tagBytes;
}

Status readKeychainRecord(sqlite3* db, KeychainRecord& record) {
  Statement select(db,
                   "SELECT uuid, kdf, opslimit, memlimit, salt, wrap_nonce, wrapped_key "
                   "FROM keychain WHERE id = 1");
  int result = select.step();
  // The table is there but holds no row.
  if (result == SQLITE_DONE) return Status::keychainRefused;
  if (result != SQLITE_ROW) return statusOf(result);
  std::int64_t kdf = select.integer(1), ops = select.integer(2), mem = select.integer(3);
  // The range checks come before the casts, so a negative value cannot turn into a huge unsigned
  // one; the kdf algorithm must fit in 16 bits.
  if (kdf < 0 || kdf > 0xFFFF || ops < 0 || mem < 0) return Status::keychainRefused;
  record.uuid = select.blob(0);
  record.kdf = {static_cast<std::uint32_t>(kdf), static_cast<std::uint64_t>(ops),
                static_cast<std::uint64_t>(mem)};
  record.salt = select.blob(4);
  record.wrapNonce = select.blob(5);
  record.wrappedKey = select.blob(6);
  // The sizes are checked only after all columns are copied, so on refusal `record` still holds
  // what was read.
  return wellFormed(record) ? Status::ok : Status::keychainRefused;
}

bool wellFormed(const ItemRecord& record) {
  // A secret is at least a tag (an empty secret, sealed) and at most maxSecretBytes of secret plus
  // its tag.
  return record.uuid.size() == uuidBytes && record.nonce.size() == nonceBytes &&
         record.secret.size() >= tagBytes && record.secret.size() <= maxSecretBytes + tagBytes;
}

Status itemExists(sqlite3* db, const ItemKey& key, bool& found) {
  Statement select(db, "SELECT 1 FROM item WHERE class = ?1 AND service = ?2 AND account = ?3");
  bindKey(select, key);
  int result = select.step();
  // `found` is left unchanged when the lookup fails.
  if (result != SQLITE_ROW && result != SQLITE_DONE) return statusOf(result);
  found = result == SQLITE_ROW;
  return Status::ok;
}

Status readItem(sqlite3* db, const ItemKey& key, ItemRecord& record) {
  Statement select(db,
                   "SELECT uuid, class, service, account, access, nonce, secret FROM item "
                   "WHERE class = ?1 AND service = ?2 AND account = ?3");
  bindKey(select, key);
  int result = select.step();
  // The UNIQUE key allows one row at most, so one step is enough; on no item, `record` is left
  // unchanged.
  if (result == SQLITE_DONE) return Status::noItem;
  if (result != SQLITE_ROW) return statusOf(result);
  record.uuid = select.blob(0);
  record.itemClass = select.blob(1);
  record.service = select.blob(2);
  record.account = select.blob(3);
  record.access = select.blob(4);
  record.nonce = select.blob(5);
  record.secret = select.blob(6);
  return Status::ok;
}

Status checkStillInPlace(sqlite3* db) {
  int moved = 0;
  // In-memory databases have no name to be moved from (SQLITE_NOTFOUND).
  const int result = sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (result == SQLITE_NOTFOUND) return Status::ok;
  if (result != SQLITE_OK) return statusOf(result);
  return moved != 0 ? Status::notAuthorized : Status::ok;
}

Status insertItem(sqlite3* db, const ItemRecord& record, std::int64_t created) {
  Status status = prepareWrite(db);
  if (status == Status::ok) status = exec(db, "BEGIN IMMEDIATE");
  if (status != Status::ok) return status;
  // The check runs after BEGIN IMMEDIATE, so it is made while this connection holds the write lock
  // it then inserts under.
  status = checkStillInPlace(db);
  if (status != Status::ok) {
    exec(db, "ROLLBACK");
    return status;
  }
  Statement insert(db,
                   "INSERT INTO item(uuid, class, service, account, access, nonce, secret, "
                   "created) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert.bindBlob(1, record.uuid);
  insert.bindBlob(2, record.itemClass);
  insert.bindBlob(3, record.service);
  insert.bindBlob(4, record.account);
  insert.bindBlob(5, record.access);
  insert.bindBlob(6, record.nonce);
  insert.bindBlob(7, record.secret);
  insert.bindInteger(8, created);
  int result = insert.step();
  // A key already taken arrives here as SQLITE_CONSTRAINT_UNIQUE and comes back as
  // Status::itemExists.
  if (result != SQLITE_DONE) {
    exec(db, "ROLLBACK");
    return statusOf(result);
  }
  status = exec(db, "COMMIT");
  if (status == Status::ok) return status;
  exec(db, "ROLLBACK");
  // A failure after the commit point (releasing the lock, say) leaves the item stored: the file
  // decides what is reported, not the error.
  Statement stored(db, "SELECT 1 FROM item WHERE uuid = ?1");
  stored.bindBlob(1, record.uuid);
  return stored.step() == SQLITE_ROW ? Status::ok : status;
}

}  // namespace keychain
