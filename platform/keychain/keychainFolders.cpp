#include "platform/keychain/keychainFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/fileTrust.h"
#include "platform/keychain/keychainErrno.h"
#include "platform/keychain/keychainFile.h"

namespace keychain {

namespace {

// A new folder is synced into its parent, or a power loss could take it and the keychain made
// in it away after "created".
Status makeFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0) {
    return statusOfErrno(errno, Attempt::makeFolder);
  }
  files::UniqueFd parent(::open(folderOf(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return Status::ioFailed;
  return fsync(parent.get()) == 0 ? Status::ok : Status::ioFailed;
}

// The same for a folder of ours, made in a folder held by descriptor.
Status makeFolderIn(int parentFd, const char* name) {
  if (mkdirat(parentFd, name, 0700) != 0) {
    return statusOfErrno(errno, Attempt::makeFolder);
  }
  return fsync(parentFd) == 0 ? Status::ok : Status::ioFailed;
}

}  // namespace

std::string nameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status checkFolder(const std::string& folder, FolderRule rule) {
  files::UniqueFd held;
  return holdFolder(folder, rule, held);
}

Status holdFolder(const std::string& folder, FolderRule rule, files::UniqueFd& held) {
  files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return statusOfErrno(errno, Attempt::holdFolder);
  Status status = checkHeldFolder(fd.get(), rule);
  if (status == Status::ok) held = std::move(fd);
  return status;
}

Status checkHeldFolder(int folderFd, FolderRule rule) {
  struct stat info;
  if (fstat(folderFd, &info) != 0 || !S_ISDIR(info.st_mode)) return Status::unavailable;
  const bool trusted = rule == FolderRule::shared ? files::isSafeFolder(info, geteuid())
                                                  : files::isPrivateFolder(info, geteuid());
  return trusted ? Status::ok : Status::unavailable;
}

Status holdLoginFolder(const std::string& keychainPath, bool create, files::UniqueFd& held) {
  const std::string dataHome = folderOf(folderOf(folderOf(keychainPath)));
  // Above the data home the path is the user's own choice; it is made as before.
  if (create) {
    for (std::size_t slash = dataHome.find('/', 1);; slash = dataHome.find('/', slash + 1)) {
      Status status = makeFolder(slash == std::string::npos ? dataHome : dataHome.substr(0, slash));
      if (status != Status::ok) return status;
      if (slash == std::string::npos) break;
    }
  }
  files::UniqueFd folder(::open(dataHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0)
    return create ? Status::unavailable : statusOfErrno(errno, Attempt::holdFolder);
  // Ours, one step at a time by descriptor: a symlink, or a folder swapped in by path later,
  // can't move the keychain elsewhere.
  for (const char* name : {"ferrowick", "keychains"}) {
    Status status = create ? makeFolderIn(folder.get(), name) : Status::ok;
    if (status != Status::ok) return status;
    files::UniqueFd next(
        openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0)
      return create ? Status::unavailable : statusOfErrno(errno, Attempt::holdFolder);
    status = checkHeldFolder(next.get(), FolderRule::private_);
    if (status != Status::ok) return status;
    folder = std::move(next);
  }
  held = std::move(folder);
  return Status::ok;
}

}  // namespace keychain
