// What the test harness itself promises, so that the suite passes wherever a checkout is and
// leaves nothing behind: preload lists a path with a space can't split, programs another user
// runs from a build tree only root can reach, and the last check's view of what tests left
// running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/RunBinary.h"
#include "tests/support/ThrowAwayUser.h"
#include "tests/support/UnsplitPaths.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

TEST(LoaderPreload, ALibraryInAFolderWithASpaceIsPreloadedWhole) {
  TempDir dir;
  const std::string folder = dir.file("my checkout ü");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string library = testing_support::copyInto(PRELOADED_LIBRARY, folder);

  // The loader splits the plain path: the fault the list guards against.
  RunOptions plain;
  plain.environment["LD_PRELOAD"] = library;
  EXPECT_NE(testing_support::run("/bin/true", {}, plain).err.find("cannot be preloaded"),
            std::string::npos);

  const std::string list = testing_support::preloadList({library, "/bin/true"});
  EXPECT_EQ(list.find(' '), std::string::npos) << list;
  EXPECT_TRUE(list.ends_with(":/bin/true")) << list;  // a path it takes whole stays
  RunOptions listed;
  listed.environment["LD_PRELOAD"] = testing_support::preloadList({library});
  RunResult result = testing_support::run("/bin/true", {}, listed);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST(ThrowAwayUserTest, PreloadsAPlacedCopyOfALibraryOnlyRootCanReach) {
  testing_support::ThrowAwayUser user;
  if (!user.made()) GTEST_SKIP() << user.why();
  TempDir rootOnly;  // 0700, as /root is with a checkout in it
  const std::string library = testing_support::copyInto(PRELOADED_LIBRARY, rootOnly.path());
  RunOptions options;
  options.user = user.ids();
  options.environment["LD_PRELOAD"] = library;
  EXPECT_NE(testing_support::run("/bin/true", {}, options).err.find("cannot be preloaded"),
            std::string::npos);

  const std::string placed = user.place(library);
  options.environment["LD_PRELOAD"] = placed;
  RunResult result = testing_support::run("/bin/true", {}, options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  struct stat info {};
  ASSERT_EQ(stat(std::filesystem::path(placed).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, user.uid());
}

// Starts `sleep` in the background of a shell that ends at once, as a daemon leaves its
// parent, with `mark` as its suite mark; its pid.
pid_t startOrphanedSleep(const std::string& mark) {
  RunOptions options;
  options.environment["FERROWICK_TEST_SUITE"] = mark;
  RunResult started = testing_support::run(
      "/bin/sh", {"-c", "/bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $!"}, options);
  return started.status == 0 ? std::stoi(started.out) : -1;
}

TEST(NoProcessLeftCheck, NamesAndEndsWhatCarriesTheSuitesMarkAndNothingElse) {
  const std::string mark = "check-" + std::to_string(getpid());
  const std::string otherMark = "other-" + std::to_string(getpid());
  EXPECT_EQ(testing_support::run(LEFTOVER_PROCESSES, {mark}).status, 0);

  const pid_t left = startOrphanedSleep(mark);
  const pid_t someoneElses = startOrphanedSleep(otherMark);
  ASSERT_GT(left, 0);
  ASSERT_GT(someoneElses, 0);
  RunResult checked = testing_support::run(LEFTOVER_PROCESSES, {mark});
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("pid " + std::to_string(left) + " (sleep"), std::string::npos)
      << checked.out;
  EXPECT_EQ(checked.out.find(std::to_string(someoneElses)), std::string::npos) << checked.out;
  EXPECT_TRUE(testing_support::waitFor([&] { return testing_support::processGone(left); }, 30s));
  EXPECT_FALSE(testing_support::processGone(someoneElses));
  kill(someoneElses, SIGKILL);
  EXPECT_EQ(testing_support::run(LEFTOVER_PROCESSES, {mark}).status, 0);
}

}  // namespace
