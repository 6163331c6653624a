// What the keychain's owner does with a keychain file: list its items, change its password,
// delete an item, check the file, back it up and restore it. Used by ferrowick-keychain only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/keychain/keychainFile.h"
#include "platform/keychain/keychainStatus.h"

namespace keychain::care {

struct ItemSummary {
  std::string itemClass;
  std::string service;
  std::string account;
  std::int64_t created = 0;  // Unix seconds
};

// The items, those under `firstService` first, then by service and account (as bytes).
Status listItems(const std::string& path, FolderRule rule, const std::string& firstService,
                 std::vector<ItemSummary>& items);

// Asks the current password, then a new one (twice), and gives the keychain a new key: every
// item is sealed anew under it, the key is wrapped under the new password (with KDF parameters
// raised to this version's default where the file's are weaker), and the whole keychain is
// written as a new file that replaces the old one in one rename. The old password and any
// earlier copy of the file open nothing stored after the change. Status::itemAltered, before
// anything is written, when an item fails authentication (it is not sealed anew);
// Status::notAuthorized when the keychain changed or was replaced meanwhile.
Status changePassword(const std::string& path, FolderRule rule);

// Status::noItem (before any prompt) when there is no such item; otherwise asks the keychain
// password and removes exactly that item.
Status deleteItem(const std::string& path, FolderRule rule, const std::string& service,
                  const std::string& account);

// One finding of a check: what was looked at and what was found.
struct Finding {
  std::string subject;
  std::string text;
  bool ok = true;
};
struct CheckReport {
  std::vector<Finding> findings;
  bool allWell() const;
};

// Checks the file, its folder and journal, and the database in it, without modifying anything;
// with `password`, also asks the keychain password and authenticates every item.
Status checkKeychain(const std::string& path, FolderRule rule, bool password, CheckReport& report);

// A consistent copy of the keychain at `path` into a new file `destination` (never over an
// existing one), checked once written. `atDestination`: the failure concerns the backup file
// or its folder, not the keychain. A failure leaves no backup file, except where even its
// removal failed: then `leftBehind` is set (a whole copy, but its name may not survive a
// power loss).
Status backupKeychain(const std::string& path, FolderRule rule, const std::string& destination,
                      CheckReport& report, bool& atDestination, bool& leftBehind);

// Puts the checked copy `source` in place at `path`, whose folder the caller holds (and has
// checked) as `folderFd`. An existing keychain is replaced only with `replace`, only while no
// run has it open, and is then kept beside it under `keptAs` (set once the exchange happened,
// even if syncing the folder afterwards fails). Refused while a file beside the keychain would
// be read with it (`beside`: a log, shared memory or a journal not ours; `journal`: one of ours
// that would roll back); a journal of ours that SQLite ignores is removed under the keychain's
// locks. `notSynced`: the copy is in place (the old keychain kept, if any) but the folder's
// sync failed, so a power loss may still undo the restore; nothing else of the restore's is
// left behind a failure.
enum class RestoreRefusal {
  none,
  sourceBad,
  sourceJournal,
  journal,
  beside,
  inUse,
  exists,
  notSynced
};
Status restoreKeychain(const std::string& source, int folderFd, const std::string& path,
                       bool replace, CheckReport& report, RestoreRefusal& refusal,
                       std::string& keptAs);

}  // namespace keychain::care
