// The walk to a trusted file or folder, on real folders made for each case. Every case is built
// from files of the user running the test, so it holds for any user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/files/trustedPath.h"
#include "tests/support/RunBinary.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// One row of a table: the label printed on failure, a builder that makes files under a fresh
// private folder and returns the path to open, and whether the open should succeed.
struct Case {
  const char* label;
  // Builds the case under `top` (private, ours); returns the path to open.
  std::function<std::string(const std::string& top)> build;
  // When true, runCases also checks that the descriptor it gets is the very file or folder the
  // path names.
  bool opened;
};

// The folder is made 0700 and then set with chmod, because mkdir's mode passes through the umask
// and chmod's does not; so modes like 01777 or 0775 really reach the disk. It returns the path, so
// calls nest as in program(makeFolder(...)).
std::string makeFolder(const std::string& path, mode_t mode) {
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), mode);
  return path;
}

// Writes a small shell script named "program" and sets its mode afterwards; the default 0755 lets
// only its owner write it, while 0775 gives the group-writable case.
std::string program(const std::string& folder, mode_t mode = 0755) {
  writeFile(folder + "/program", "#!/bin/sh\n", 0700);
  chmod((folder + "/program").c_str(), mode);
  return folder + "/program";
}

// Each case built afresh and opened: opened or refused as it says, and when opened, the very
// file or folder its path names.
template <std::size_t count, class Open>
void runCases(const Case (&cases)[count], Open open) {
  // Each case gets its own TempDir, so a 0777 folder or a link loop from one case never reaches
  // the next.
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = c.build(dir.path());
    // The effective uid is passed, so files this test made count as the caller's own.
    const files::UniqueFd fd = open(path, geteuid());
    EXPECT_EQ(fd.valid(), c.opened) << c.label;
    // A refused open leaves nothing to compare.
    if (!fd) continue;
    struct stat opened {
    }, named{};
    // The inode of the opened descriptor must equal the inode stat finds by following the path,
    // links and .. included; for example, /link must open real/program itself.
    ASSERT_EQ(fstat(fd.get(), &opened), 0) << c.label;
    ASSERT_EQ(stat(path.c_str(), &named), 0) << c.label;
    EXPECT_EQ(opened.st_ino, named.st_ino) << c.label;
  }
}

TEST(TrustedPath, EachStepOnTheWayIsChecked) {
  const Case cases[] = {
      {"a program in a folder of ours", [](const std::string& top) { return program(top); }, true},
      {"a relative path", [](const std::string&) { return std::string("bin/sh"); }, false},
      {"a folder, not a file", [](const std::string& top) { return top; }, false},
      {"a missing file", [](const std::string& top) { return top + "/none"; }, false},
      {"a program others may change", [](const std::string& top) { return program(top, 0775); },
       false},
      {"a folder above that its group may write",
       [](const std::string& top) {
         // Both the bin folder and the program are 0755, so the refusal can only come from the
         // group-writable folder above them: every folder on the way is checked.
         makeFolder(top + "/shared", 0775);
         return program(makeFolder(top + "/shared/bin", 0755));
       },
       false},
      {"a folder above that anyone may write, not sticky",
       [](const std::string& top) {
         makeFolder(top + "/shared", 0777);
         return program(makeFolder(top + "/shared/bin", 0755));
       },
       false},
      {"a sticky folder above, like /tmp, then a folder of ours",
       [](const std::string& top) {
         // A sticky folder open to anyone is accepted as an ancestor, but only when a folder of
         // ours sits below it; the next case puts the program right in it and is refused.
         makeFolder(top + "/sticky", 01777);
         return program(makeFolder(top + "/sticky/bin", 0755));
       },
       true},
      {"the program right in a sticky folder",
       [](const std::string& top) { return program(makeFolder(top + "/sticky", 01777)); }, false},
      {"our link to a trusted program",
       [](const std::string& top) {
         program(makeFolder(top + "/real", 0755));
         // The target is relative, so it is resolved from the folder that holds the link.
         EXPECT_EQ(symlink("real/program", (top + "/link").c_str()), 0);
         return top + "/link";
       },
       true},
      {"our link in a sticky folder",
       [](const std::string& top) {
         // The program is trusted and the link is ours, yet the link sits in a sticky folder, so
         // the folder holding the link is checked too.
         program(top);
         makeFolder(top + "/sticky", 01777);
         EXPECT_EQ(symlink((top + "/program").c_str(), (top + "/sticky/link").c_str()), 0);
         return top + "/sticky/link";
       },
       false},
      {"a link to a program under a folder others may write",
       [](const std::string& top) {
         // The link sits in our private folder, but its target lies under a 0777 folder; the
         // folders on the target's path are checked as well.
         makeFolder(top + "/shared", 0777);
         program(makeFolder(top + "/shared/bin", 0755));
         EXPECT_EQ(symlink((top + "/shared/bin/program").c_str(), (top + "/link").c_str()), 0);
         return top + "/link";
       },
       false},
      {"links in a loop",
       [](const std::string& top) {
         // Here a points to b and b points back to a, so the walk must give up and fail instead of
         // following them forever.
         EXPECT_EQ(symlink("b", (top + "/a").c_str()), 0);
         EXPECT_EQ(symlink("a", (top + "/b").c_str()), 0);
         return top + "/a";
       },
       false},
      {"a way back up with ..",
       [](const std::string& top) {
         program(top);
         makeFolder(top + "/sub", 0755);
         // Going up with .. from sub brings the walk back to top/program, the same file that stat
         // reaches.
         return top + "/sub/../program";
       },
       true},
  };
  // The lambda only forwards its arguments; runCases takes any callable of (path, uid), so the
  // folder test below passes openTrustedFolder directly.
  runCases(cases,
           [](const std::string& path, uid_t uid) { return files::openTrustedFile(path, uid); });
}

// A PATH folder for what a trusted program starts: reached as a file is, and closed to others.
TEST(TrustedPath, AFolderIsOpenedOnlyIfNobodyElseCanAddToIt) {
  const Case cases[] = {
      {"a folder of ours", [](const std::string& top) { return makeFolder(top + "/bin", 0755); },
       true},
      {"the root folder", [](const std::string&) { return std::string("/"); }, true},
      {"a relative path", [](const std::string&) { return std::string("bin"); }, false},
      {"a folder its group may write",
       [](const std::string& top) { return makeFolder(top + "/bin", 0775); }, false},
      {"a sticky folder anyone may add to, like /tmp",
       [](const std::string& top) { return makeFolder(top + "/bin", 01777); }, false},
      {"a folder of ours under a sticky one",
       [](const std::string& top) {
         // A sticky folder is refused as the target itself but accepted above a folder of ours.
         makeFolder(top + "/sticky", 01777);
         return makeFolder(top + "/sticky/bin", 0755);
       },
       true},
      {"our link to a folder of ours",
       [](const std::string& top) {
         makeFolder(top + "/real", 0755);
         // A relative link in our own folder leads to a folder of ours.
         EXPECT_EQ(symlink("real", (top + "/link").c_str()), 0);
         return top + "/link";
       },
       true},
      {"a file, not a folder", [](const std::string& top) { return program(top); }, false},
      {"a missing folder", [](const std::string& top) { return top + "/none"; }, false},
  };
  runCases(cases, files::openTrustedFolder);
}

TEST(TrustedPath, TheHolderAndTheNameInItAreHandedBack) {
  TempDir dir;
  program(makeFolder(dir.file("real"), 0755));
  ASSERT_EQ(symlink("real/program", dir.file("link").c_str()), 0);
  files::UniqueFd holder;
  std::string name;
  // The two optional outputs receive the folder that holds the final file and the file's name in
  // it, both taken after the link is followed.
  const files::UniqueFd fd = files::openTrustedFile(dir.file("link"), geteuid(), &holder, &name);
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(holder.valid());
  // The link's own name would be "link"; getting "program" shows the name comes from the target.
  EXPECT_EQ(name, "program");
  struct stat folder {
  }, real{};
  ASSERT_EQ(fstat(holder.get(), &folder), 0);
  ASSERT_EQ(stat(dir.file("real").c_str(), &real), 0);
  // The holder is the real folder, not the one the link lives in.
  EXPECT_EQ(folder.st_ino, real.st_ino);
}

}  // namespace
