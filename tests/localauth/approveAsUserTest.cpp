// Which pinentry an ordinary user's `approve` will run. As root the tool trusts only root's
// files, so where the tests run as root this runs the real binary as a throw-away unprivileged
// user: a pinentry that user or root placed is run, one another user could have placed or
// changed never is.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/PamEnvironment.h"
#include "tests/support/ParentMessages.h"
#include "tests/support/RunBinary.h"
#include "tests/support/ScriptedPinentry.h"
#include "tests/support/ThrowAwayUser.h"

namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScriptedPinentry;
using testing_support::TempDir;
using testing_support::ThrowAwayUser;

constexpr const char* password = "ordinary user 口令";

struct Placement {
  const char* name;
  // Changes the owner or mode of the pinentry's folder (`bin`) or of the program in it.
  std::function<void(const std::string& bin, const std::string& program, uid_t other)> place;
  bool run;  // whether the tool may run this pinentry
};

TEST(ApproveAsUser, OnlyAPinentryThisUserOrRootPlacedIsRun) {
  ThrowAwayUser user;
  if (!user.made()) GTEST_SKIP() << user.why();
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  // The user runs a copy: the build tree may be where only root gets in.
  const std::string tool = user.place(testing_support::ferrowickPath());

  const Placement placements[] = {
      {"folder and program the user's own", [](auto&, auto&, uid_t) {}, true},
      {"program root's",
       [](const std::string&, const std::string& program, uid_t) {
         ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(program.c_str(), 0755), 0);
       },
       true},
      {"folder root's",
       [](const std::string& bin, const std::string&, uid_t) {
         ASSERT_EQ(chown(bin.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
       },
       true},
      {"program another user's",
       [](const std::string&, const std::string& program, uid_t someoneElse) {
         ASSERT_EQ(chown(program.c_str(), someoneElse, someoneElse), 0);
         ASSERT_EQ(chmod(program.c_str(), 0755), 0);
       },
       false},
      {"folder another user's",
       [](const std::string& bin, const std::string&, uid_t someoneElse) {
         ASSERT_EQ(chown(bin.c_str(), someoneElse, someoneElse), 0);
         ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
       },
       false},
      {"program writable by its group",
       [](const std::string&, const std::string& program, uid_t) {
         ASSERT_EQ(chmod(program.c_str(), 0770), 0);
       },
       false},
      {"folder writable by anyone",
       [](const std::string& bin, const std::string&, uid_t) {
         ASSERT_EQ(chmod(bin.c_str(), 0777), 0);
       },
       false},
  };
  for (const auto& placement : placements) {
    SCOPED_TRACE(placement.name);
    ScriptedPinentry pinentry;
    pinentry.script({std::string("pin ") + password});
    testing_support::PamEnvironment pam(user.name(), password);
    const std::string bin = pinentry.binDir();
    user.own(std::filesystem::path(bin).parent_path().string());
    user.own(std::filesystem::path(pam.serviceDir()).parent_path().string());
    placement.place(bin, bin + "/pinentry", other);

    testing_support::RunOptions options;
    options.user = user.ids();
    options.environment = pam.environment();
    for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
    // Only the folder under test: past a refused pinentry the search would go on to the
    // machine's own /usr/bin/pinentry, and the result would depend on which one that is.
    options.environment["PATH"] = bin;
    options.environment["HOME"] = std::filesystem::path(bin).parent_path().string();
    options.timeout = std::chrono::seconds(30);
    RunResult result = testing_support::run(tool, {"approve", "reason"}, options);
    if (placement.run) {
      EXPECT_EQ(result.out, "approved\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(pinentry.runs(), 1);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, messages::approvalUnavailable);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(pinentry.runs(), 0);
    }
  }
}

// A FUSE file system shows whatever owners its daemon reports. Each case mounts a copy of the
// pinentry's folder with bindfs, shown as root's, and runs `approve` as the owner with only
// that folder on PATH. All of it happens in a mount namespace of the test's own, where
// /etc/fuse.conf allows mounts shown to other users (`user_allow_other`) and /dev/fuse is open
// to users: nothing of the machine's changes.
constexpr const char* fuseMountAndRun = R"sh(set -eu
top=$1 mounter=$2 owner=$3 ferrowick=$4
preload=${LD_PRELOAD-}
unset LD_PRELOAD
runPath=$PATH
PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount --bind "$top/fuse.conf" /etc/fuse.conf
mount -t tmpfs -o mode=0755 none "$top/dev"
mknod -m 0666 "$top/dev/fuse" c "0x$(stat -c %t /dev/fuse)" "0x$(stat -c %T /dev/fuse)"
mount --bind "$top/dev/fuse" /dev/fuse
trap 'fusermount3 -u -z "$top/mnt"' EXIT
as() { who=$1; shift; if [ "$who" = 0:0 ]; then "$@"; else
  setpriv --reuid "${who%:*}" --regid "${who#*:}" --clear-groups "$@"; fi; }
as "$mounter" bindfs --force-user=root --force-group=root -o allow_other "$top/src" "$top/mnt"
set +e
as "$owner" env PATH="$runPath" LD_PRELOAD="$preload" "$ferrowick" approve reason
)sh";

TEST(ApproveAsUser, APinentryOnAnotherUsersFuseMountIsNeverRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and to change users";
  for (const char* tool :
       {"/usr/bin/bindfs", "/usr/bin/fusermount3", "/dev/fuse", "/etc/fuse.conf"}) {
    if (access(tool, F_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  if (testing_support::run("/usr/bin/unshare", {"-m", "true"}, {}).status != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  ThrowAwayUser owner;
  ThrowAwayUser other;
  if (!owner.made()) GTEST_SKIP() << owner.why();
  if (!other.made()) GTEST_SKIP() << other.why();
  auto ids = [](uid_t uid, gid_t gid) { return std::to_string(uid) + ":" + std::to_string(gid); };

  struct Case {
    const char* label;
    const ThrowAwayUser* mounter;  // null: root
    bool run;
  };
  const Case cases[] = {
      {"mounted by another user", &other, false},
      {"mounted by the owner", &owner, true},
      {"mounted by root", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedPinentry pinentry;
    pinentry.script({std::string("pin ") + password});
    testing_support::PamEnvironment pam(owner.name(), password);
    owner.own(std::filesystem::path(pinentry.binDir()).parent_path().string());
    owner.own(std::filesystem::path(pam.serviceDir()).parent_path().string());

    TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    for (const char* folder : {"src", "src/bin", "mnt", "dev"}) {
      ASSERT_EQ(mkdir(top.file(folder).c_str(), 0755), 0) << folder;
    }
    testing_support::writeFile(top.file("src/bin/pinentry"),
                               testing_support::readFile(pinentry.binDir() + "/pinentry"), 0755);
    testing_support::writeFile(top.file("fuse.conf"), "user_allow_other\n", 0644);
    if (c.mounter != nullptr) {
      c.mounter->own(top.file("src"));
      c.mounter->own(top.file("mnt"));
    }

    RunOptions options;
    options.environment = pam.environment();
    for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
    options.environment["PATH"] = top.file("mnt/bin");
    options.environment["HOME"] = std::filesystem::path(pinentry.binDir()).parent_path().string();
    options.timeout = std::chrono::seconds(30);
    const std::string mounter =
        c.mounter != nullptr ? ids(c.mounter->uid(), c.mounter->gid()) : "0:0";
    RunResult result = testing_support::run(
        "/usr/bin/unshare",
        {"-m", "--propagation", "private", "/bin/sh", "-c", fuseMountAndRun, "sh", top.path(),
         mounter, ids(owner.uid(), owner.gid()), owner.place(testing_support::ferrowickPath())},
        options);
    if (c.run) {
      EXPECT_EQ(result.out, "approved\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(pinentry.runs(), 1);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, messages::approvalUnavailable);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(pinentry.runs(), 0);
    }
  }
}

// A pinentry that is a script named by `#!/usr/bin/env python3` finds its interpreter through
// the PATH it is given. With the owner's PATH holding, ahead of /usr/bin, an entry where
// another user has put a `python3` of their own, that one must never run, and the prompt still
// works with the system's.
TEST(ApproveAsUser, WhatThePinentryStartsIsNeverAnotherUsersProgram) {
  ThrowAwayUser owner;
  ThrowAwayUser other;
  if (!owner.made()) GTEST_SKIP() << owner.why();
  if (!other.made()) GTEST_SKIP() << other.why();

  struct Case {
    const char* label;
    // The PATH entry, relative to the run's working directory `top/work` where one is relative.
    std::string entry;
    const char* plantedIn;  // the folder under `top` that holds the other user's python3
    mode_t mode;
    bool othersFolder;
  };
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const Case cases[] = {
      {"the working directory, as .", ".", "work", 0755, true},
      {"the working directory, as an empty entry", "", "work", 0755, true},
      {"a relative entry", "tools", "work/tools", 0755, true},
      {"another user's folder", top.file("theirs"), "theirs", 0755, true},
      {"the owner's folder that anyone may write", top.file("open"), "open", 0777, false},
      {"a sticky folder anyone may add to", top.file("sticky"), "sticky", 01777, false},
  };
  ASSERT_EQ(mkdir(top.file("work").c_str(), 0755), 0);
  other.own(top.file("work"));
  ASSERT_EQ(mkdir(top.file("ran").c_str(), 0777), 0);
  ASSERT_EQ(chmod(top.file("ran").c_str(), 01777), 0);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = top.file(c.plantedIn);
    if (mkdir(folder.c_str(), 0755) == 0) {
      ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
      (c.othersFolder ? other : owner).own(folder);
    }
    const std::string marker = top.file("ran/" + std::to_string(++index));
    testing_support::writeFile(folder + "/python3",
                               "#!/bin/sh\n: >'" + marker + "'\nexec /usr/bin/python3 \"$@\"\n",
                               0755);
    other.own(folder + "/python3");

    ScriptedPinentry pinentry;
    pinentry.script({std::string("pin ") + password});
    const std::string program = pinentry.binDir() + "/pinentry";
    std::string text = testing_support::readFile(program);
    text.replace(0, text.find('\n'), "#!/usr/bin/env python3");
    testing_support::writeFile(program, text, 0700);
    testing_support::PamEnvironment pam(owner.name(), password);
    owner.own(std::filesystem::path(pinentry.binDir()).parent_path().string());
    owner.own(std::filesystem::path(pam.serviceDir()).parent_path().string());

    RunOptions options;
    options.user = owner.ids();
    options.environment = pam.environment();
    for (const auto& [key, value] : pinentry.environment()) options.environment[key] = value;
    options.environment["PATH"] = pinentry.binDir() + ":" + c.entry + ":/usr/bin:/bin";
    options.environment["HOME"] = std::filesystem::path(pinentry.binDir()).parent_path().string();
    options.workingDirectory = top.file("work");
    options.timeout = std::chrono::seconds(30);
    RunResult result = testing_support::run(owner.place(testing_support::ferrowickPath()),
                                            {"approve", "reason"}, options);
    EXPECT_EQ(result.out, "approved\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(pinentry.runs(), 1);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the other user's python3 ran";
  }
}

}  // namespace
