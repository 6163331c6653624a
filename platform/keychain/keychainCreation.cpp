#include "platform/keychain/keychainCreation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/keychain/keychainErrno.h"
#include "platform/keychain/keychainFile.h"
#include "platform/keychain/keychainPlacement.h"
#include "platform/keychain/keychainSchema.h"
#include "platform/keychain/keychainStatement.h"
#include "platform/keychain/keychainVfs.h"

namespace keychain {

namespace {

bool existsIn(int folderFd, const std::string& name) {
  struct stat info;
  return fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The bytes of a new keychain file, built in memory so that nothing reaches the folder before
// the file is whole. SQLite's memdb writes the same bytes a file with the same history holds
// (change counter and library version included) and keeps no journal anywhere.
Status buildImage(const KeychainRecord& contents, std::string& image) {
  configureLibrary();
  sqlite3* db = nullptr;
  int result =
      sqlite3_open_v2("new-keychain", &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE, "memdb");
  Database database(db);
  if (result != SQLITE_OK) return statusOf(result);
  Status status = configureNewDatabase(db);
  if (status == Status::ok) status = writeSchema(db, contents);
  if (status != Status::ok) return status;
  status = serializeDatabase(db, image);
  if (status != Status::ok) return status;
  return image.size() >= headerBytes ? Status::ok : Status::ioFailed;
}

}  // namespace

Status createKeychainFile(const std::string& path, const KeychainRecord& contents,
                          struct stat* placed) {
  files::UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return statusOfErrno(errno, Attempt::change);
  Status status = createKeychainFileIn(folder.get(), nameOf(path), contents);
  if (status != Status::ok || placed == nullptr) return status;
  // The file is in place either way; unknown (zero) is the caller's to treat as such.
  if (fstatat(folder.get(), nameOf(path).c_str(), placed, AT_SYMLINK_NOFOLLOW) != 0) *placed = {};
  return Status::ok;
}

Status createKeychainFileIn(int folderFd, const std::string& name, const KeychainRecord& contents) {
  removeStaleTemporaries(folderFd, name);
  if (existsIn(folderFd, name)) return Status::keychainExists;
  std::string image;
  Status status = buildImage(contents, image);
  if (status != Status::ok) return status;
  return placeFile(folderFd, name, image);
}

}  // namespace keychain
