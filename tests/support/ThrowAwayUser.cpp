/*
 * Creates a temporary system account with useradd when running as root, reads its uid and gid from
 * the passwd database, then runs `test -x` as that user to check it can pass through the temporary
 * folder. Any failure leaves made_ false with the reason in why_. place() makes one TempDir on
 * first use, hands it to the user and copies files into it. own() changes ownership without
 * following symlinks, and the destructor drops that folder before userdel removes the account.
 */
#include "tests/support/ThrowAwayUser.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "tests/support/RunBinary.h"
#include "tests/support/UnsplitPaths.h"

namespace testing_support {

ThrowAwayUser::ThrowAwayUser() {
  if (geteuid() != 0) {
    why_ = "not root: no throw-away user can be made";
    return;
  }
  // Unique per process and per object, as test programs run side by side.
  static std::atomic<int> serial{0};
  name_ = "ferrowick-tests-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  RunResult made =
      run("/usr/sbin/useradd", {"--system", "--user-group", "--no-create-home", "--home-dir",
                                "/nonexistent", "--shell", "/usr/sbin/nologin", name_});
  // getpwnam is consulted only when useradd exited 0, so a failed useradd and a missing entry both
  // end in the message carrying useradd's standard error.
  passwd* entry = made.status == 0 ? getpwnam(name_.c_str()) : nullptr;
  if (entry == nullptr) {
    why_ = "useradd " + name_ + " failed: " + made.err;
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  // If the reach check below fails, uid_ stays set, so the destructor still deletes the account.
  made_ = true;
  // Every folder a test hands this user is made in the temporary folder: the user must be
  // able to pass through it.
  const std::string temporary = std::filesystem::temp_directory_path().string();
  RunOptions options;
  options.user = ids();
  if (run("/usr/bin/test", {"-x", temporary}, options).status != 0) {
    why_ = "the temporary folder " + temporary + " is out of " + name_ +
           "'s reach: set TMPDIR to one every user can pass through";
    made_ = false;
  }
}

ThrowAwayUser::~ThrowAwayUser() {
  // reset destroys the placed TempDir before userdel runs.
  placed_.reset();
  // uid_ stays 0 when useradd or getpwnam failed, and name_ stays empty when not root, so userdel
  // runs only for an account that was made; its result is ignored.
  if (!name_.empty() && uid_ != 0) run("/usr/sbin/userdel", {name_});
}

std::string ThrowAwayUser::place(const std::string& file) {
  // The folder is made on the first call, shared by later calls, and handed to the user before any
  // copy goes in.
  if (!placed_) {
    placed_ = std::make_unique<TempDir>();
    own(placed_->path());
  }
  std::string copy = copyInto(file, placed_->path());
  own(copy);
  return copy;
}

// lchown changes a symlink itself rather than its target, and symlink_status keeps a link to a
// directory from being descended; the first failure throws with that path.
void ThrowAwayUser::own(const std::string& path) const {
  if (lchown(path.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown " + path);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (lchown(entry.path().c_str(), uid_, gid_) != 0) {
      throw std::runtime_error("chown " + entry.path().string());
    }
  }
}

}  // namespace testing_support
