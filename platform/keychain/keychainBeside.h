// The files SQLite reads beside a keychain: its rollback journal, and a write-ahead log or a
// shared-memory file, which a keychain never has (its journal mode is DELETE). Looked at by
// name, without following a link or opening anything that isn't a private file of ours.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace keychain {

inline constexpr std::string_view journalSuffix = "-journal";
inline constexpr std::string_view walSuffix = "-wal";
inline constexpr std::string_view sharedMemorySuffix = "-shm";

struct BesideFile {
  std::string name;         // e.g. "login.keychain-db-wal"
  std::string_view suffix;  // one of the three above
  struct stat info {};      // lstat of the name
  bool ours = false;        // a private regular file of this user (one link, mode 0600)
  bool cold = false;        // a journal of ours that SQLite never rolls back (see below)
};

// What lies beside the keychain `name` in the held folder: the journal, the log and the shared
// memory, each when there is a file (of any kind) under its name. `unexamined`: a name that
// could not be looked at (other than missing), which is no better than a file there.
std::vector<BesideFile> filesBeside(int folderFd, const std::string& name, bool& unexamined);

// What lies under the journal's name beside the keychain `name`.
enum class Journal {
  none,  // nothing
  // A private file of ours that SQLite ignores: empty, or its first byte zero. That is what a
  // writer killed before its journal was whole leaves (the header's first bytes are written
  // last, once the rest is on disk), and what a power loss makes of one created just before:
  // nothing in the keychain depends on it, and it may be removed.
  cold,
  other,  // anything else: a journal SQLite would roll back, a file not ours, one not readable
};
Journal journalBeside(int folderFd, const std::string& name);

}  // namespace keychain
