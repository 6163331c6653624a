/*
 * Turns what is found beside a keychain file, and the state of the login keychain's folders, into
 * findings the owner can act on: what each file or folder is, whose it is, and what can be done.
 * filesBeside supplies the files, ownerText names an owner, mayRemove judges from the folder's
 * mode and owner whether this user could unlink an entry, and remedy picks the advice from that
 * judgement.
 */
#include "platform/keychain/keychainCareBeside.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/fileTrust.h"
#include "platform/keychain/keychainBeside.h"
#include "platform/keychain/keychainFile.h"

namespace keychain::care {

namespace {

std::string ownerText(uid_t uid) {
  // Falls back to the bare "uid N" when getpwuid finds no entry; e.g. uid 1001 with an entry reads
  // "user <name> (uid 1001)".
  if (uid == geteuid()) return "you";
  const passwd* entry = getpwuid(uid);
  const std::string id = "uid " + std::to_string(uid);
  return entry != nullptr ? "user " + std::string(entry->pw_name) + " (" + id + ")" : id;
}

// Whether this user may remove an entry owned by `fileOwner` from the folder: write permission
// on it, and in a sticky folder the file or the folder must be this user's.
bool mayRemove(int folderFd, uid_t fileOwner) {
  struct stat folder;
  if (fstat(folderFd, &folder) != 0) return false;
  const uid_t self = geteuid();
  // The effective uid 0 may unlink in any folder, so the permission and sticky-bit checks are
  // skipped.
  if (self == 0) return true;
  // Unlinking needs write and search permission on the folder; AT_EACCESS tests them with the
  // effective ids, matching geteuid above.
  if (faccessat(folderFd, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  // In a sticky folder only the file's owner or the folder's owner may unlink; without the sticky
  // bit, write permission is enough.
  return (folder.st_mode & S_ISVTX) == 0 || fileOwner == self || folder.st_uid == self;
}

// What the owner can do about a file that keeps every run from the keychain.
std::string remedy(int folderFd, const BesideFile& file, bool login) {
  if (mayRemove(folderFd, file.info.st_uid)) {
    return file.info.st_uid == geteuid() ? "move it away to use the keychain again"
                                         : "you may remove it to use the keychain again";
  }
  // Zero-initialized so that a failed fstat leaves st_uid 0 rather than garbage for ownerText.
  struct stat folder {};
  fstat(folderFd, &folder);
  return "you can't remove it: ask the folder's owner (" + ownerText(folder.st_uid) +
         ") or root to, or " +
         (login ? "move the login keychain to a folder of your own with XDG_DATA_HOME"
                : "keep the keychain in a folder only you can write to");
}

}  // namespace

FolderProblem describeLoginFolderProblem(const std::string& path) {
  const std::string keychains = folderOf(path);
  const std::string ferrowick = folderOf(keychains);
  // The outer folder (ferrowick) is checked before keychains, so the problem reported is the one
  // nearest the data home.
  for (const std::string& folder : {ferrowick, keychains}) {
    struct stat info;
    // A folder that is missing or can't be looked up ends the search with no problem described.
    if (lstat(folder.c_str(), &info) != 0) return {};
    // Judged on lstat's result, so a symbolic link to a private folder still counts as a problem.
    if (files::isPrivateFolder(info, geteuid())) continue;
    const std::string what = S_ISLNK(info.st_mode)    ? "a symbolic link"
                             : !S_ISDIR(info.st_mode) ? "not a folder"
                                                      : "not a private folder";
    if (info.st_uid == geteuid()) {
      return {folder, what + ", owned by you: make it a folder only you can write to"};
    }
    // Whether a folder can be removed depends on the folder holding it; if that can't be opened,
    // the advice is to ask its owner.
    files::UniqueFd parent(::open(folderOf(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool removable = parent.get() >= 0 && mayRemove(parent.get(), info.st_uid);
    return {folder,
            what + ", owned by " + ownerText(info.st_uid) + ": " +
                (removable ? "you may remove it"
                           : "ask the owner of the folder it is in, or root, to remove it") +
                ", or move the login keychain to a folder of your own with XDG_DATA_HOME"};
  }
  return {};
}

std::vector<BesideFinding> describeFilesBeside(const std::string& path, bool login) {
  std::vector<BesideFinding> findings;
  files::UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return findings;
  bool unexamined = false;
  for (const BesideFile& file : filesBeside(folder.get(), nameOf(path), unexamined)) {
    BesideFinding finding;
    finding.name = file.name;
    const std::string whose = "owned by " + ownerText(file.info.st_uid);
    if (file.suffix == journalSuffix) {
      finding.subject = "journal";
      // Of the journals, only a cold one is ok; an uncold journal of ours is not ok but does not
      // block, and any other journal blocks.
      if (file.cold) {
        finding.text =
            "a leftover of a write that ended before it changed the keychain: harmless; the next "
            "Ferrowick run removes it";
      } else if (file.ours) {
        finding.text = "present: an interrupted or running write that is not in the file";
        finding.ok = false;
      } else {
        // Names the first reason it isn't ours: not a regular file, another user's, or this user's
        // but with a mode or link count that fails.
        const std::string what = !S_ISREG(file.info.st_mode) ? "not a regular file, " + whose
                                 : file.info.st_uid != geteuid()
                                     ? whose
                                     : whose + ", but open to others or linked elsewhere";
        finding.text = what + ": no run uses the keychain while it is there; " +
                       remedy(folder.get(), file, login);
        finding.ok = false;
        finding.blocks = true;
      }
    } else {
      // Any suffix other than the journal's and the log's is reported as shared memory.
      finding.subject = file.suffix == walSuffix ? "wal file" : "shared-memory file";
      finding.text = whose +
                     ": a keychain never has one, and no run uses the keychain while it is "
                     "there; " +
                     remedy(folder.get(), file, login);
      finding.ok = false;
      finding.blocks = true;
    }
    findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace keychain::care
