// Backup and restore. A backup is taken through SQLite's online backup API inside one read
// transaction, so it is a consistent snapshot however many runs write meanwhile. Rules:
// - a new file is placed as the keychain's own creation places one, in a held folder, and never
//   replaces an existing file;
// - what is put in place is exactly the bytes that were checked;
// - a keychain is replaced only while no run has it open, and is kept under a free name.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/files/fileTrust.h"
#include "platform/keychain/keychainBeside.h"
#include "platform/keychain/keychainCare.h"
#include "platform/keychain/keychainCareImage.h"
#include "platform/keychain/keychainErrno.h"
#include "platform/keychain/keychainPlacement.h"
#include "platform/keychain/keychainStatement.h"

namespace keychain::care {

namespace {

// The byte range SQLite's unix locks use (pending, reserved and shared bytes).
constexpr off_t sqliteLockStart = 0x40000000;
constexpr off_t sqliteLockBytes = 512;
// Names tried for the kept keychain within one second before giving up.
constexpr int keptNameTries = 100;

bool existsIn(int folderFd, const std::string& name) {
  struct stat info;
  return fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// The snapshot's bytes: the backup API copies every page under one read lock.
Status snapshot(sqlite3* source, std::string& image) {
  sqlite3* db = nullptr;
  int result =
      sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  Database copy(db);
  if (result != SQLITE_OK) return statusOf(result);
  sqlite3_backup* backup = sqlite3_backup_init(db, "main", source, "main");
  if (backup == nullptr) return statusOf(sqlite3_errcode(db));
  result = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (result != SQLITE_DONE) return statusOf(result);
  if (finished != SQLITE_OK) return statusOf(finished);
  return serializeDatabase(db, image);
}

// Places `image` under the first free name of "<name>.replaced-<time>[-<n>]"; an existing file
// of anyone's under one of them is passed over, never replaced. On a failure nothing is left
// under `kept` (a placement whose folder sync failed is taken back).
Status placeKept(int folderFd, const std::string& name, const std::string& image,
                 std::string& kept) {
  const std::string base = name + ".replaced-" + timeStamp();
  Status status = Status::keychainExists;
  for (int n = 1; n <= keptNameTries && status == Status::keychainExists; ++n) {
    kept = n == 1 ? base : base + "-" + std::to_string(n);
    bool named = false;
    status = placeFile(folderFd, kept, image, &named);
    if (status == Status::ok) return status;
    if (named) unlinkat(folderFd, kept.c_str(), 0);
  }
  kept.clear();
  return status;
}

// Whether a file beside the keychain `name` would be read with it (see RestoreRefusal).
RestoreRefusal besideRefusal(int folderFd, const std::string& name) {
  bool unexamined = false;
  for (const BesideFile& file : filesBeside(folderFd, name, unexamined)) {
    if (file.suffix != journalSuffix || !file.ours) return RestoreRefusal::beside;
    if (!file.cold) return RestoreRefusal::journal;
  }
  return unexamined ? RestoreRefusal::beside : RestoreRefusal::none;
}

// Replaces the keychain `name` with `image`, keeping the old one under `kept`.
Status replaceKeychain(int folderFd, const std::string& name, const std::string& image,
                       RestoreRefusal& refusal, std::string& kept) {
  files::UniqueFd file(
      openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened, named;
  // Only a keychain file of ours is taken for the old keychain: not a FIFO, a second link or a
  // file others can read.
  if (file.get() < 0) return statusOfErrno(errno, Attempt::replaceOpen);
  if (fstat(file.get(), &opened) != 0 || !files::isPrivateFile(opened, geteuid())) {
    return Status::keychainRefused;
  }
  // Every SQLite lock byte, and the flock each run holds while it has the keychain open (a
  // prompt included): no run may use the keychain until it is swapped.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = sqliteLockStart;
  lock.l_len = sqliteLockBytes;
  if (fcntl(file.get(), F_SETLK, &lock) != 0 || flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    refusal = RestoreRefusal::inUse;
    return Status::ioFailed;
  }
  if (fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
    return Status::keychainRefused;
  }
  // Looked at again under the locks: no run writes now, so a journal SQLite ignores can go.
  refusal = besideRefusal(folderFd, name);
  if (refusal != RestoreRefusal::none) return Status::keychainRefused;
  const std::string journal = name + std::string(journalSuffix);
  if (existsIn(folderFd, journal) && unlinkat(folderFd, journal.c_str(), 0) != 0) {
    return statusOfErrno(errno, Attempt::change);
  }
  // The copy is placed under the name the old keychain will be kept as, then the two are
  // exchanged in one step: the keychain's name never lacks a file, and a run killed at any
  // point leaves at most a complete keychain under that name, nothing half-made.
  Status status = placeKept(folderFd, name, image, kept);
  if (status != Status::ok) return status;
  if (renameat2(folderFd, kept.c_str(), folderFd, name.c_str(), RENAME_EXCHANGE) != 0) {
    status = statusOfErrno(errno, Attempt::change);
    unlinkat(folderFd, kept.c_str(), 0);
    kept.clear();
    return status;
  }
  // Runs may use the new keychain from here on: it stays, and the owner is told.
  if (fsync(folderFd) == 0) return Status::ok;
  refusal = RestoreRefusal::notSynced;
  return statusOfErrno(errno, Attempt::change);
}

}  // namespace

Status backupKeychain(const std::string& path, FolderRule rule, const std::string& destination,
                      CheckReport& report, bool& atDestination, bool& leftBehind) {
  atDestination = false;
  leftBehind = false;
  Database database;
  Status status = openKeychain(path, rule, database);
  if (status != Status::ok) return status;
  atDestination = true;
  // The backup's folder is the owner's choice; it is held from here on, so a folder swapped
  // in by path meanwhile can't redirect the copy.
  files::UniqueFd folder(::open(folderOf(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return statusOfErrno(errno, Attempt::change);
  const std::string name = nameOf(destination);
  removeStaleTemporaries(folder.get(), name);
  if (existsIn(folder.get(), name)) return Status::keychainExists;
  std::string image;
  atDestination = false;
  status = snapshot(database.get(), image);
  if (status != Status::ok) return status;
  checkImage(image, path, false, report);
  if (!report.allWell()) return Status::keychainRefused;
  atDestination = true;
  bool named = false;
  status = placeFile(folder.get(), name, image, &named);

  // What reached the disk must read back as a keychain in its own right.
  if (status == Status::ok) {
    CheckReport written;
    std::string problem, reread;
    status = readImageIn(folder.get(), name, true, reread, problem);
    if (status == Status::ok) checkImage(reread, destination, false, written);
    if (status == Status::ok && (!written.allWell() || reread != image)) status = Status::ioFailed;
  }
  // A backup not reported written is not left behind: not even a whole one whose name might
  // not survive a power loss.
  if (status != Status::ok && named) {
    leftBehind = unlinkat(folder.get(), name.c_str(), 0) != 0;
    if (!leftBehind) fsync(folder.get());
  }
  return status;
}

Status restoreKeychain(const std::string& source, int folderFd, const std::string& path,
                       bool replace, CheckReport& report, RestoreRefusal& refusal,
                       std::string& keptAs) {
  refusal = RestoreRefusal::none;
  // A journal beside the copy means it was taken mid-write: its bytes alone are not the
  // keychain.
  struct stat journalInfo;
  if (lstat((source + "-journal").c_str(), &journalInfo) == 0) {
    refusal = RestoreRefusal::sourceJournal;
    return Status::keychainRefused;
  }
  std::string image, problem;
  Status status = readImage(source, false, image, problem);
  if (status != Status::ok) {
    report.findings.push_back({"file", problem, false});
    refusal = RestoreRefusal::sourceBad;
    return status;
  }
  checkImage(image, source, false, report);
  if (!report.allWell()) {
    refusal = RestoreRefusal::sourceBad;
    return Status::keychainRefused;
  }
  const std::string name = nameOf(path);
  removeStaleTemporaries(folderFd, name);
  // What lies beside the keychain would be read with whatever file is put there.
  refusal = besideRefusal(folderFd, name);
  if (refusal != RestoreRefusal::none) return Status::keychainRefused;
  if (!existsIn(folderFd, name)) {
    bool named = false;
    status = placeFile(folderFd, name, image, &named);
    if (status == Status::keychainExists) refusal = RestoreRefusal::exists;
    // In place, and runs may use it already: it stays, and the owner is told.
    if (status != Status::ok && named) refusal = RestoreRefusal::notSynced;
    return status;
  }
  if (!replace) {
    refusal = RestoreRefusal::exists;
    return Status::keychainExists;
  }
  std::string kept;
  status = replaceKeychain(folderFd, name, image, refusal, kept);
  if (!kept.empty()) keptAs = folderOf(path) + "/" + kept;
  return status;
}

}  // namespace keychain::care
