#include "platform/keychain/keychainFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/files/fileBasics.h"
#include "platform/files/fileTrust.h"
#include "platform/keychain/keychainBeside.h"
#include "platform/keychain/keychainErrno.h"
#include "platform/keychain/keychainPlacement.h"
#include "platform/keychain/keychainSchema.h"
#include "platform/keychain/keychainStatement.h"
#include "platform/keychain/keychainVfs.h"

namespace keychain {

namespace {

constexpr std::string_view sqliteMagic{"SQLite format 3\0", 16};
constexpr int busyTimeoutMs = 10000;
constexpr int maxRecordBytes = 8 << 20;

std::uint32_t bigEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// Settings every connection gets before it reads anything; none of them reads the file.
Status configure(sqlite3* db) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  // No record of ours comes near this; a planted giant blob is refused, not loaded.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, maxRecordBytes);
  int on = 1, off = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, on, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, off, nullptr);
  // Our schema has neither; a planted trigger or view must not run.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, off, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, off, nullptr);
  return exec(db, "PRAGMA cell_size_check=ON; PRAGMA secure_delete=ON; PRAGMA temp_store=MEMORY;");
}

// DELETE, not WAL: a keychain stays one file. The journal mode is set only on files that
// passed the header check, which has already refused WAL files. EXTRA syncs the folder once
// the journal is deleted: only then does a commit survive a power loss. Both read the schema
// first; the safety level can't be changed inside a transaction.
constexpr const char* journalMode = "PRAGMA journal_mode=DELETE";
constexpr const char* safetyLevel = "PRAGMA synchronous=EXTRA";

// Settings, then inside one read transaction (the file locked and read once): the identity
// SQLite sees, our exact schema, and a file whose size matches its page count (a truncated
// file is refused even where a lookup could succeed).
Status configureAndVerify(sqlite3* db, int folderFd, const std::string& name) {
  Status status = configure(db);
  if (status == Status::ok) status = exec(db, "BEGIN");
  if (status != Status::ok) return status;
  auto check = [&]() -> Status {
    std::int64_t id = 0, version = 0, pages = 0, pageSize = 0;
    // The header's fields need no schema: the first of them opens the transaction, so the
    // schema is then read inside it, and only from a file that says it is a keychain.
    Status s = pragmaInteger(db, "PRAGMA application_id", id);
    if (s == Status::ok) s = pragmaInteger(db, "PRAGMA user_version", version);
    if (s != Status::ok) return s;
    if (id != applicationId) return Status::keychainRefused;
    if (version > formatVersion) return Status::newerVersion;
    if (version != formatVersion) return Status::keychainRefused;
    s = exec(db, journalMode);
    if (s == Status::ok) s = checkSchema(db);
    if (s == Status::ok) s = pragmaInteger(db, "PRAGMA page_count", pages);
    if (s == Status::ok) s = pragmaInteger(db, "PRAGMA page_size", pageSize);
    if (s != Status::ok) return s;
    struct stat info;
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Status::ioFailed;
    if (pages <= 0 || static_cast<std::int64_t>(info.st_size) != pages * pageSize) {
      return Status::keychainRefused;
    }
    return Status::ok;
  };
  status = check();
  exec(db, "COMMIT");
  // The schema is loaded by now: this reads nothing.
  if (status == Status::ok) status = exec(db, safetyLevel);
  return status;
}

// What SQLite reads beside the keychain, checked from an lstat (a FIFO is never opened: that
// would block). A journal is rolled back into the file: it gets the same checks as the file
// itself. A write-ahead log or shared memory is never ours, whoever owns it: any refuses the
// keychain, and so does a name that can't be looked at.
Status checkBesideIn(int folderFd, const std::string& name, bool& journalPresent) {
  bool unexamined = false;
  journalPresent = false;
  for (const BesideFile& file : filesBeside(folderFd, name, unexamined)) {
    if (file.suffix != journalSuffix || !file.ours) return Status::keychainRefused;
    journalPresent = true;
  }
  return unexamined ? Status::keychainRefused : Status::ok;
}

// A journal SQLite ignores (Journal::cold) stays until a write reuses it, and makes the
// keychain look interrupted meanwhile. It is removed only under the write lock, which every
// writer holds from before its journal exists until after it is gone, so no live write's
// journal is ever taken; a writer busy now is left to finish, and a read-only keychain keeps it.
void removeColdJournal(sqlite3* db, int folderFd, const std::string& name) {
  const std::string journal = name + std::string(journalSuffix);
  struct stat info;
  if (fstatat(folderFd, journal.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  sqlite3_busy_timeout(db, 0);
  if (exec(db, "BEGIN IMMEDIATE") == Status::ok) {
    if (journalBeside(folderFd, name) == Journal::cold &&
        unlinkat(folderFd, journal.c_str(), 0) == 0) {
      fsync(folderFd);
    }
    exec(db, "ROLLBACK");
  }
  sqlite3_busy_timeout(db, busyTimeoutMs);
}

// Whether /proc/self/fd/<folderFd> names this very folder (no /proc: it doesn't).
bool reachableByDescriptorPath(int folderFd) {
  struct stat viaProc, folder;
  const std::string proc = files::descriptorPath(folderFd);
  return stat(proc.c_str(), &viaProc) == 0 && fstat(folderFd, &folder) == 0 &&
         viaProc.st_dev == folder.st_dev && viaProc.st_ino == folder.st_ino;
}

}  // namespace

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
  }
  return *this;
}

Database::~Database() {
  // The connection first: its files are reached through the folder's descriptor.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status configureNewDatabase(sqlite3* db) {
  Status status = configure(db);
  if (status == Status::ok) status = exec(db, journalMode);
  if (status == Status::ok) status = exec(db, safetyLevel);
  return status;
}

Status checkHeader(std::string_view header, std::uint64_t fileSize, bool hotJournal) {
  if (header.size() < headerBytes || fileSize < headerBytes) return Status::keychainRefused;
  if (header.substr(0, sqliteMagic.size()) != sqliteMagic) return Status::keychainRefused;
  if (static_cast<std::int32_t>(bigEndian(header, 68, 4)) != applicationId) {
    return Status::keychainRefused;
  }
  auto version = static_cast<std::int32_t>(bigEndian(header, 60, 4));
  if (version > formatVersion) return Status::newerVersion;
  if (version != formatVersion) return Status::keychainRefused;
  std::uint32_t pageSize = bigEndian(header, 16, 2);
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
    return Status::keychainRefused;
  }
  // Rollback journal only (1, 1): a WAL file would grow -wal/-shm files beside it.
  if (header[18] != 1 || header[19] != 1 || header[20] != 0) return Status::keychainRefused;
  // An interrupted write may have left the file longer or shorter until SQLite rolls it back.
  if (!hotJournal && fileSize % pageSize != 0) return Status::keychainRefused;
  return Status::ok;
}

Status openKeychain(const std::string& path, FolderRule rule, Database& database) {
  files::UniqueFd folder;
  Status status = rule == FolderRule::login ? holdLoginFolder(path, false, folder)
                                            : holdFolder(folderOf(path), rule, folder);
  if (status != Status::ok) return status;
  return openKeychainIn(folder.get(), nameOf(path), database);
}

Status openKeychainIn(int folderFd, const std::string& name, Database& database) {
  struct stat opened;
  char header[headerBytes];
  ssize_t got = -1;
  // A lookup of a sound file reads no folder. Leftovers of a killed creation are removed here
  // only where they stand in the way (a second link of this file); otherwise the next write or
  // creation removes them.
  files::UniqueFd file;
  for (bool cleaned = false;; cleaned = true) {
    file = files::UniqueFd(
        openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return statusOfErrno(errno, Attempt::open);
    got = -1;
    if (fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
      got = pread(file.get(), header, sizeof header, 0);
    }
    if (cleaned || !S_ISREG(opened.st_mode) || opened.st_nlink == 1) break;
    removeStaleTemporaries(folderFd, name);
  }
  if (got < 0 || !files::isPrivateFile(opened, geteuid())) return Status::keychainRefused;
  // Held shared for as long as the connection, a prompt included: a restore that would replace
  // the file refuses while any run has it. A placement holding the file's inode is no reason
  // to wait.
  flock(file.get(), LOCK_SH | LOCK_NB);
  bool hotJournal = false;
  Status status = checkBesideIn(folderFd, name, hotJournal);
  if (status != Status::ok) return status;
  status = checkHeader({header, static_cast<std::size_t>(got)},
                       static_cast<std::uint64_t>(opened.st_size), hotJournal);
  if (status != Status::ok) return status;

  // SQLite gets the file (and computes its journal's name) through the held folder, never by
  // a path that could be redirected. Without /proc there is no such name: refused, not
  // reached by path instead.
  files::UniqueFd held(fcntl(folderFd, F_DUPFD_CLOEXEC, 3));
  if (held.get() < 0) return Status::ioFailed;
  if (!reachableByDescriptorPath(held.get())) return Status::unavailable;
  const char* vfs = keychainVfs();
  if (vfs == nullptr) return Status::ioFailed;
  sqlite3* db = nullptr;
  int result =
      sqlite3_open_v2(files::descriptorPath(held.get(), name).c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE, vfs);
  const int heldFd = held.get();
  Database opening(db, std::move(held));
  if (result != SQLITE_OK) return statusOf(result);
  // The file SQLite opened must be the one checked above.
  struct stat now;
  if (fstatat(heldFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    return Status::keychainRefused;
  }
  status = configureAndVerify(db, heldFd, name);
  if (status != Status::ok) return status;
  // A hot journal SQLite has rolled back and removed by now; what is left of one is cold.
  if (hotJournal) removeColdJournal(db, heldFd, name);
  opening.hold(std::move(file));
  database = std::move(opening);
  return Status::ok;
}

Status prepareWrite(sqlite3* db) {
  const char* path = sqlite3_db_filename(db, "main");
  if (path == nullptr || *path == '\0') return Status::ok;  // in memory
  // The name is the one SQLite opened, through the held folder where there is one.
  const std::string file(path);
  files::UniqueFd folder(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return Status::ioFailed;
  removeStaleTemporaries(folder.get(), nameOf(file));
  bool present = false;
  return checkBesideIn(folder.get(), nameOf(file), present);
}

Status removeKeychainFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    return statusOfErrno(errno, Attempt::removal);
  }
  unlink((path + "-journal").c_str());
  return Status::ok;
}

Status removeCreatedKeychainFile(const std::string& path, dev_t device, ino_t inode) {
  files::UniqueFd folder;
  Status status = holdFolder(folderOf(path), FolderRule::shared, folder);
  if (status != Status::ok) return status;
  if (reachableByDescriptorPath(folder.get())) return Status::unavailable;
  const std::string name = nameOf(path);
  files::UniqueFd file(
      openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return statusOfErrno(errno, Attempt::openOurs);
  struct stat opened;
  char header[headerBytes];
  if (fstat(file.get(), &opened) != 0 || !files::isPrivateFile(opened, geteuid())) {
    return Status::keychainRefused;
  }
  // Another file at the name is not the one made here, whatever it holds.
  if (opened.st_dev != device || opened.st_ino != inode) return Status::noKeychain;
  const ssize_t got = pread(file.get(), header, sizeof header, 0);
  if (got < 0) return Status::ioFailed;
  bool hotJournal = false;
  status = checkBesideIn(folder.get(), name, hotJournal);
  if (status == Status::ok) {
    status = checkHeader({header, static_cast<std::size_t>(got)},
                         static_cast<std::uint64_t>(opened.st_size), hotJournal);
  }
  if (status != Status::ok) return status;
  if (unlinkat(folder.get(), name.c_str(), 0) != 0) {
    return statusOfErrno(errno, Attempt::removal);
  }
  if (hotJournal) unlinkat(folder.get(), (name + "-journal").c_str(), 0);
  return Status::ok;
}

}  // namespace keychain
