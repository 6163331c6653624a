// A keychain file on disk: the checks made before SQLite sees it and the connection settings
// (creation is in keychainCreation.h, placing a file in keychainPlacement.h). Rules this file
// keeps:
// - a file that is not a regular file of ours, with one link and no group/other bits, is refused
//   before it is opened by SQLite (symlinks included), and so is such a journal; a write-ahead
//   log or shared-memory file beside it (a keychain never has one) refuses it too;
// - a refused file is never written: foreign headers are refused from our own read of them;
// - nothing is ever repaired, recreated or overwritten.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Ferrowick/Foundation.h"
#include "platform/files/uniqueFd.h"
#include "platform/keychain/keychainCrypto.h"
#include "platform/keychain/keychainFolders.h"
#include "platform/keychain/keychainStatus.h"

namespace keychain {

inline constexpr std::int32_t applicationId = 0x46574B43;  // "FWKC"
inline constexpr std::int32_t formatVersion = 1;
// The database header at the start of every SQLite file.
inline constexpr std::size_t headerBytes = 100;

// A connection, and the folder it was opened through when that is held by descriptor: SQLite
// reaches the file and its journal through /proc/self/fd/<folder>, so the folder stays open as
// long as the connection. The file itself is held with a shared flock meanwhile (SQLite's own
// locks are fcntl ones and come and go with each transaction).
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* db) : db_(db) {}
  Database(sqlite3* db, files::UniqueFd folder) : db_(db), folder_(std::move(folder)) {}
  Database(Database&& other) noexcept
      : db_(other.db_), folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
    other.db_ = nullptr;
  }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();
  sqlite3* get() const { return db_; }
  // Keeps the keychain file open (and its shared flock) as long as the connection.
  void hold(files::UniqueFd file) { file_ = std::move(file); }

 private:
  sqlite3* db_ = nullptr;
  files::UniqueFd folder_;
  files::UniqueFd file_;
};

// Checks the first 100 bytes of a file (SQLite's header) and its size: ours, our format, not
// truncated. `hotJournal`: a rollback journal lies beside it (an interrupted write, which SQLite
// rolls back on open), so the page count may not match yet.
Status checkHeader(std::string_view header, std::uint64_t fileSize, bool hotJournal);

// Opens an existing keychain; a journal left beside it that SQLite ignores is removed (see
// keychainBeside.h). Status::noKeychain when there is no file at `path`. With
// FolderRule::login, `path` is the login keychain's and its folders are walked from the data
// home by descriptor; otherwise only its own folder is held and checked.
Status openKeychain(const std::string& path, FolderRule rule, Database& database);
// The same for the file `name` in a folder already held (and checked): a path component swapped
// after the folder was opened can't redirect it. Status::unavailable without /proc.
Status openKeychainIn(int folderFd, const std::string& name, Database& database);

// The settings of a connection to a new, empty database that will become a keychain file.
Status configureNewDatabase(sqlite3* db);

// Before a write into an open keychain. Checks what lies beside it the way opening does (a
// write made after a prompt must not let SQLite roll back, or block on, a journal or log
// planted meanwhile) and removes what killed creations of its name left beside it, which a
// lookup leaves alone unless it stands in the way.
Status prepareWrite(sqlite3* db);

// Removes a keychain file (and a rollback journal left beside it).
Status removeKeychainFile(const std::string& path);
// Removes the keychain file this process created at `path` (device and inode as placed) where
// SQLite can't be given it (no /proc; Status::unavailable elsewhere, where the keychain is opened
// and checked instead). Through its held folder (checked as a shared one), and only if the file
// there is still that file, private and ours with a keychain's header, and any journal beside it
// passes the journal check.
Status removeCreatedKeychainFile(const std::string& path, dev_t device, ino_t inode);

}  // namespace keychain
