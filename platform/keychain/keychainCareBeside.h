// What the owner is told about the files beside a keychain (its journal, a write-ahead log,
// shared memory): what each is, whose, and what can be done about it.
#pragma once

#include <string>
#include <vector>

namespace keychain::care {

struct BesideFinding {
  std::string name;     // the file's name in the keychain's folder
  std::string subject;  // "journal", "wal file", "shared-memory file"
  std::string text;     // what it is, whose, and what the owner can do
  bool ok = true;       // harmless; otherwise no run uses the keychain while it is there
                        // (or, for a journal of ours, a write is unfinished)
  bool blocks = false;  // every run refuses the keychain while it is there
};

// The files beside the keychain at `path`, in the order journal, log, shared memory; only
// those present. `login`: the login keychain, which XDG_DATA_HOME can move.
std::vector<BesideFinding> describeFilesBeside(const std::string& path, bool login);

// For the login keychain at `path`: the first of its two folders (ferrowick/, keychains/ in the
// data home) that is not a private folder of this user, with what it is, whose, and what the
// owner can do; an empty `folder` when both are sound or missing.
struct FolderProblem {
  std::string folder;
  std::string text;
};
FolderProblem describeLoginFolderProblem(const std::string& path);

}  // namespace keychain::care
