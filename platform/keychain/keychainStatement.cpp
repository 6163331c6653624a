#include "platform/keychain/keychainStatement.h"

namespace keychain {

// The extended codes are checked first because masking them below would turn a duplicate key into
// a plain SQLITE_CONSTRAINT.
Status statusOf(int sqliteResult) {
  switch (sqliteResult) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return Status::itemExists;
    default:
      break;
  }
  // The low byte is the primary code: SQLITE_IOERR_SHORT_READ, for example, reduces to
  // SQLITE_IOERR and gives Status::ioFailed.
  switch (sqliteResult & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Status::ok;
    case SQLITE_NOMEM:
      return Status::outOfMemory;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return Status::noWritePermission;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_ERROR:  // e.g. a schema that isn't ours
    case SQLITE_SCHEMA:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return Status::keychainRefused;
    case SQLITE_TOOBIG:  // only a planted record can be this large
      return Status::keychainRefused;
    case SQLITE_RANGE:
      return Status::badRequest;
    default:  // BUSY, LOCKED, IOERR, FULL, CANTOPEN, PROTOCOL...
      return Status::ioFailed;
  }
}

Statement::Statement(sqlite3* db, std::string_view sql) {
  // Only the first statement in `sql` is compiled. On failure `statement_` stays null, and step
  // returns the failure instead of running anything.
  prepareResult_ =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &statement_, nullptr);
}

Statement::~Statement() {
  // Finalizing a null statement does nothing, so a failed prepare needs no special case.
  sqlite3_finalize(statement_);
}

void Statement::bindBlob(int index, std::string_view bytes) {
  // An empty blob must still be a blob, not NULL.
  static const char empty = 0;
  // A null data pointer would bind SQL NULL, which NOT NULL columns refuse. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so `bytes` need not outlive the call.
  sqlite3_bind_blob64(statement_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                      SQLITE_TRANSIENT);
}

void Statement::bindInteger(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
}

int Statement::step() {
  if (prepareResult_ != SQLITE_OK) return prepareResult_;
  return sqlite3_step(statement_);
}

std::string Statement::blob(int column) const {
  // The blob is fetched before its size, as SQLite requires; a NULL column and an empty blob both
  // come back as an empty string.
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

Status exec(sqlite3* db, const char* sql) {
  return statusOf(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

Status pragmaInteger(sqlite3* db, const char* sql, std::int64_t& value) {
  Statement statement(db, sql);
  int result = statement.step();
  if (result != SQLITE_ROW)
    return result == SQLITE_DONE ? Status::keychainRefused : statusOf(result);
  value = statement.integer(0);
  return Status::ok;
}

Status serializeDatabase(sqlite3* db, std::string& image) {
  sqlite3_int64 size = 0;
  // Flags 0 make SQLite return its own allocated copy, which is copied into `image` and then
  // freed.
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  if (bytes == nullptr) return Status::outOfMemory;
  image.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  sqlite3_free(bytes);
  return Status::ok;
}

}  // namespace keychain
