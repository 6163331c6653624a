// Small helpers over SQLite statements: every result code becomes a keychain status here.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/keychain/keychainStatus.h"

namespace keychain {

// The status for an SQLite result code (extended codes understood).
Status statusOf(int sqliteResult);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status prepared() const { return statusOf(prepareResult_); }
  void bindBlob(int index, std::string_view bytes);
  void bindInteger(int index, std::int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  std::string blob(int column) const;
  std::int64_t integer(int column) const;
  int type(int column) const { return sqlite3_column_type(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int prepareResult_ = SQLITE_OK;
};

// Runs statements that return no rows.
Status exec(sqlite3* db, const char* sql);

// The integer a PRAGMA query returns.
Status pragmaInteger(sqlite3* db, const char* sql, std::int64_t& value);

// The bytes of `db`'s main database, as a file holding it would have them.
Status serializeDatabase(sqlite3* db, std::string& image);

}  // namespace keychain
