// A file reached from / one step at a time by descriptor, every step trusted.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/files/uniqueFd.h"

namespace files {

// An O_PATH, close-on-exec descriptor of the regular file that the absolute `path` names, when
// nobody but `uid` or root can have placed or changed it or anything on the way; else none.
// Links are followed by the walk itself. Every folder passed through is owned by `uid` or
// root, and one others may write must be sticky (like /tmp) and is passed only into an entry
// owned by `uid` or root, which nobody else can rename; a folder holding a link followed or
// the file itself must be writable by nobody else at all; the file is a trusted program
// (isTrustedProgram). Every step lies on a file system whose owners and modes nobody but `uid`
// or root makes up (onTrustedMount: no other user's FUSE or device mount). Whoever uses the file
// uses the descriptor, so what was checked is what is used. With `holder`, the folder that holds
// the file is handed back too (O_PATH), and the file's name in it: an entry
// of it can only be changed by `uid` or root.
UniqueFd openTrustedFile(const std::string& path, uid_t uid, UniqueFd* holder = nullptr,
                         std::string* nameInHolder = nullptr);

// The same walk to a folder, which must be one nobody but `uid` or root can add to or change
// (isClosedFolder), as the folder that holds a trusted program is: an O_PATH, close-on-exec
// descriptor of it, or none.
UniqueFd openTrustedFolder(const std::string& path, uid_t uid);

}  // namespace files
