/*
 * Builds another database's SQLite recovery files and plants them in a shared folder as another
 * user. Each builder makes a throwaway database in its own StickyFolder and stops it in the middle
 * of a write or before a checkpoint. It then copies the journal's or log's bytes and lets the
 * folder be removed when it returns. plantAs forks, becomes the given user, and hard-links a file
 * holding those bytes into the folder under the requested name.
 */
#include "tests/keychain/ForeignJournal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/RunBinary.h"

namespace keychain_test {

uid_t strangerUid() {
  // Returns 65534 unless that is our own effective uid, in which case it returns 65533, so the
  // result is never us.
  return geteuid() == 65534 ? 65533 : 65534;
}

std::string foreignHotJournal() {
  StickyFolder scratch;
  const std::string path = scratch.path() + "/foreign.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  // Without syncs SQLite writes the journal's header whole at once, so the copy taken in the
  // middle of the transaction is a hot journal as it stands.
  const char* sql =
      "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"
      "CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(3000)), (randomblob(3000)),"
      "(randomblob(3000)); BEGIN; UPDATE t SET x = zeroblob(3000);";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("building the journal");
  }
  // Read while the transaction is still open, because in DELETE mode the ROLLBACK below removes
  // the journal file.
  std::string journal = testing_support::readFile(path + "-journal");
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (journal.size() < 4096) throw std::runtime_error("no journal written");
  return journal;
}

std::string foreignWal(ForeignWal kind) {
  StickyFolder scratch;
  const std::string path = scratch.path() + "/foreign.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  // Frames stay in the log: no checkpoint while the connection is open.
  std::string sql = "PRAGMA page_size=4096;";
  if (kind == ForeignWal::otherPages) {
    sql +=
        "CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(3000)), (randomblob(3000)),"
        "(randomblob(3000)), (randomblob(3000));";
  }
  sql += "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;";
  sql += kind == ForeignWal::otherPages ? "UPDATE t SET x = zeroblob(3000);"
                                        : "PRAGMA user_version=7;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("building the log");
  }
  // Read before closing, because closing the last connection checkpoints the log and deletes it.
  std::string wal = testing_support::readFile(path + "-wal");
  sqlite3_close(db);
  // The 32-byte log header, one 24-byte frame header and one 4096-byte page: anything shorter
  // holds no whole frame.
  if (wal.size() < 32 + 24 + 4096) throw std::runtime_error("no log written");
  return kind == ForeignWal::headerOnly ? wal.substr(0, 32) : wal;
}

StickyFolder::StickyFolder() {
  char name[] = "/tmp/ferrowick-keychain-sticky.XXXXXX";
  // mkdtemp makes the folder with mode 0700; chmod opens it to everyone and sets the sticky bit,
  // as on /tmp.
  if (mkdtemp(name) == nullptr || chmod(name, 01777) != 0) throw std::runtime_error("mkdtemp");
  path_ = name;
}

StickyFolder::~StickyFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool plantAs(uid_t uid, const std::string& folder, const std::string& name,
             const std::string& journal) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The group is set first because after the user id is dropped the group can no longer be
    // changed; the uid also serves as the gid.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    const std::string own = folder + "/own-" + std::to_string(getpid());
    // A zero umask makes the file's mode exactly 0666.
    umask(0);
    int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || write(fd, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size()))
      _exit(3);
    close(fd);
    // link() refuses a name that already exists, so the planted file never replaces one; only exit
    // code 0 counts as success for the parent.
    _exit(link(own.c_str(), (folder + "/" + name).c_str()) == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace keychain_test
