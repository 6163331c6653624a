// Paths of the build tree in lists that split at spaces, wherever the checkout is. The loader
// splits LD_PRELOAD at spaces as well as at colons, and a PAM service file its lines at spaces,
// and neither knows quoting: a file whose path holds either (a checkout in "~/my projects") is
// named by a copy under a path they take whole.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Whether the loader takes `path` whole as one entry of LD_PRELOAD (and PAM as a module's).
bool preloadable(const std::string& path);

// `file`'s path where such a list takes it whole; otherwise a copy's in a private folder of
// this process, which goes when the process ends. For a module in a PAM service file.
std::string unsplitPath(const std::string& file);

// `libraries`, in order, as one LD_PRELOAD value. A library the loader would split is copied
// first into a private folder of this process, which goes when the process ends.
std::string preloadList(const std::vector<std::string>& libraries);

// The same with every library copied into `folder` first: for a run as another user, who can
// read that folder but perhaps not the build tree. Throws when the loader can't take the
// folder's own path whole (TMPDIR with a space).
std::string preloadListIn(const std::vector<std::string>& libraries, const std::string& folder);

// Copies `file` into `folder` under its own name, with its permission bits; the copy's path.
std::string copyInto(const std::string& file, const std::string& folder);

// For a program that re-executes itself with preloadList()'s copies: called just before the
// exec, it names their folder to the new image, which calls adoptPreloadCopies() first thing
// and removes the folder when it ends.
void handPreloadCopiesToExec();
void adoptPreloadCopies();

}  // namespace testing_support
