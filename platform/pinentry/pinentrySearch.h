// Which pinentry may be run.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/files/uniqueFd.h"

namespace pinentry {

// The pinentry to run, opened (an O_PATH, close-on-exec descriptor; none when there is none):
// the first `pinentry` in an absolute PATH entry that is executable and that nobody but root
// or `uid` can have placed or changed. It types the owner's passwords, so the file and every
// folder and link from / down to it are checked on the descriptors the walk itself holds, and
// the caller runs the program from the descriptor: what was checked is what runs.
files::UniqueFd openPinentry(uid_t uid);

// The PATH the pinentry runs with, so that what it starts (an interpreter named by
// `#!/usr/bin/env`, a helper) is found as it was: our PATH without its empty and relative
// entries, and without every folder that someone other than root or `uid` can add to or
// change (by the same walk as the pinentry's, ending at a folder closed to others). The order
// stays as the owner chose it.
std::string trustedSearchPath(uid_t uid);

}  // namespace pinentry
