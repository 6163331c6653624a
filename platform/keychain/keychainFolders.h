// The folders a keychain lives in: opened, checked and held by descriptor, so a path component
// swapped later can't move the keychain elsewhere.
#pragma once

#include <string>

#include "platform/files/uniqueFd.h"
#include "platform/keychain/keychainStatus.h"

namespace keychain {

// How strictly the folder holding a keychain is checked.
enum class FolderRule {
  login,     // the login keychain: its folders walked from the data home, each one private
  private_,  // ours, not group/other-writable
  shared,    // ours or root's; group/other-writable only with the sticky bit (e.g. /tmp)
};

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path);
// The file name part of a path.
std::string nameOf(const std::string& path);

// Checks a folder under `rule`; Status::noKeychain when it doesn't exist.
Status checkFolder(const std::string& folder, FolderRule rule);
// Opens a folder (symlinks on the way are the caller's choice) and checks what was opened.
Status holdFolder(const std::string& folder, FolderRule rule, files::UniqueFd& held);
// Checks an open folder under `rule`.
Status checkHeldFolder(int folderFd, FolderRule rule);

// Walks to the keychain's folder from the data home by descriptor, never following a symlink in
// the two folders of ours, and holds it. `create`: missing folders are made (0700). Without
// `create`, Status::noKeychain when one is missing; a symlink or a folder that isn't private
// is Status::unavailable.
Status holdLoginFolder(const std::string& keychainPath, bool create, files::UniqueFd& held);

}  // namespace keychain
