// Putting a new file in place in a folder held by descriptor: a keychain when it is created,
// a backup, a restored keychain. Either the whole file is there under its name, durably, or
// nothing is (a killed run leaves at most a temporary, which the next placement or open of the
// same name removes).
#pragma once

#include <string>
#include <string_view>

#include "platform/keychain/keychainStatus.h"

namespace keychain {

// Places `bytes` as the new file `name` (mode 0600) in the held folder: an unnamed file linked
// into place where the folder has them, otherwise a locked temporary of ours renamed without
// replacing; then the folder is synced. Status::keychainExists when the name is taken (by
// anyone); every other failure, the folder's sync included, is reported. `named`, if given,
// says whether the file is under its name when this returns: only a failed sync of the folder
// leaves it there on a failure (whole and synced itself, but its name may not survive a power
// loss), and what to do with it then is the caller's choice.
Status placeFile(int folderFd, const std::string& name, std::string_view bytes,
                 bool* named = nullptr);

// Puts a new file holding `bytes` in place of the file `name` (mode 0600) in the held folder, in
// one rename: whoever opens the name gets the old file or the new one, whole, and so does a
// power loss (the new file is synced before it is named, the folder after). It is written as a
// locked temporary of ours, so a run killed before the rename leaves what the next placement or
// write of the name removes. Status::ok only once the folder is synced.
Status replaceFile(int folderFd, const std::string& name, std::string_view bytes);

// Removes the temporaries of `name` (and of the copies kept beside it) that killed placements
// left in the held folder (a second link of the placed file included); a temporary a live
// placement holds is left alone.
void removeStaleTemporaries(int folderFd, const std::string& name);

}  // namespace keychain
