/*
 * Finds the journal, log and shared-memory files beside a keychain without following links. For
 * the journal, filesBeside asks journalBeside whether SQLite would ignore it.
 */
#include "platform/keychain/keychainBeside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/fileTrust.h"
#include "platform/keychain/keychainFile.h"

namespace keychain {

std::vector<BesideFile> filesBeside(int folderFd, const std::string& name, bool& unexamined) {
  std::vector<BesideFile> found;
  unexamined = false;
  for (std::string_view suffix : {journalSuffix, walSuffix, sharedMemorySuffix}) {
    BesideFile file;
    file.name = name + std::string(suffix);
    file.suffix = suffix;
    // A missing name is skipped; any other failure sets `unexamined`.
    if (fstatat(folderFd, file.name.c_str(), &file.info, AT_SYMLINK_NOFOLLOW) != 0) {
      unexamined = unexamined || errno != ENOENT;
      continue;
    }
    file.ours = files::isPrivateFile(file.info, geteuid());
    // Only a journal of ours is read, through a second open by name.
    file.cold =
        suffix == journalSuffix && file.ours && journalBeside(folderFd, name) == Journal::cold;
    found.push_back(std::move(file));
  }
  return found;
}

Journal journalBeside(int folderFd, const std::string& name) {
  const std::string journal = name + std::string(journalSuffix);
  // Without following a link or waiting on a FIFO; only a private file of ours is read.
  files::UniqueFd fd(
      openat(folderFd, journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes a link fail and O_NONBLOCK keeps a FIFO from blocking.
  if (!fd) return errno == ENOENT ? Journal::none : Journal::other;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !files::isPrivateFile(info, geteuid())) return Journal::other;
  unsigned char first = 0;
  const ssize_t got = pread(fd.get(), &first, 1, 0);
  // An empty file or a zero first byte is cold; a read error is other.
  return got == 0 || (got == 1 && first == 0) ? Journal::cold : Journal::other;
}

}  // namespace keychain
