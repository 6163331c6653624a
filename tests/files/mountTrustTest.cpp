// Which mounts the trusted walk may pass, from made-up mount tables and libmount records, for
// a user "alice" (uid 1000); "bob" (1001) is someone else.
#include <linux/magic.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files/mountTrust.h"

namespace {

constexpr uid_t alice = 1000;
// Superblock magic values from linux/magic.h, passed as the file system type a statfs call would
// report.
constexpr long ext4 = EXT4_SUPER_MAGIC;
constexpr long fuse = FUSE_SUPER_MAGIC;

// The resolver handed to mountTrusted. An unknown name gives nullopt, as the "ghost" case relies
// on.
std::optional<uid_t> uidOf(std::string_view name) {
  if (name == "alice") return alice;
  if (name == "bob") return 1001;
  if (name == "root") return 0;
  return std::nullopt;
}

// The mount table every case looks mount 40 up in; 41 is there to be passed over.
std::string mountinfo(const std::string& mountPoint, const std::string& type,
                      const std::string& superOptions) {
  // Mount 41 comes first, so the lookup has to select by ID. The fields are ID, parent,
  // major:minor, root, mount point, mount options, optional fields, the "-" separator, type,
  // source and super options.
  return "41 1 0:40 / /elsewhere rw,relatime shared:7 - tmpfs tmpfs rw\n"
         "40 1 0:45 / " +
         mountPoint + " rw,nosuid,nodev,relatime shared:9 master:2 - " + type + " source " +
         superOptions + "\n";
}

// One expectation: the file system type, the mountinfo and utab texts, and whether mountTrusted
// should accept mount 40.
struct Case {
  const char* label;
  long fsType;
  std::string mountinfo;
  std::string utab;
  bool trusted;
};

TEST(MountTrust, OnlyRootOrTheUserDecidesWhatAMountHolds) {
  // An ext4 mount at /data whose super options name no user.
  const std::string plain = mountinfo("/data", "ext4", "rw");
  const Case cases[] = {
      {"a disk mounted by root, nothing recorded", ext4, plain, "", true},
      {"the user's own FUSE mount", fuse,
       mountinfo("/home/alice/mnt", "fuse.sshfs", "rw,user_id=1000,group_id=1000"), "", true},
      {"root's FUSE mount", fuse, mountinfo("/srv/mnt", "fuse", "rw,user_id=0,group_id=0"), "",
       true},
      {"another user's FUSE mount, shown to all", fuse,
       mountinfo("/tmp/mnt", "fuse", "rw,user_id=1001,group_id=1001,allow_other"), "", false},
      {"a FUSE mount that names no user", fuse, mountinfo("/tmp/mnt", "fuse", "rw"), "", false},
      {"a FUSE mount with a garbled user", fuse,
       mountinfo("/tmp/mnt", "fuse", "rw,user_id=1000x,group_id=0"), "", false},
      {"a FUSE mount missing from the table", fuse, "41 1 0:40 / /elsewhere rw - tmpfs tmpfs rw\n",
       "", false},
      {"mounted through mount(8) by the user", ext4, plain,
       "SRC=/dev/sdb1 TARGET=/data ROOT=/ OPTS=user=alice\n", true},
      {"mounted through mount(8) by another user", ext4, plain,
       "SRC=/dev/sdb1 TARGET=/data ROOT=/ OPTS=user=bob\n", false},
      {"mounted through mount(8) by a user that no longer exists", ext4, plain,
       "SRC=/dev/sdb1 TARGET=/data ROOT=/ OPTS=user=ghost\n", false},
      {"another user's mount elsewhere", ext4, plain,
       "SRC=/dev/sdb1 TARGET=/media/usb ROOT=/ OPTS=user=bob\n", true},
      {"another user's mount at a path with a space", ext4,
       mountinfo("/mnt/my\\040disk", "ext4", "rw"),
       "SRC=/dev/sdb1 TARGET=/mnt/my\\040disk ROOT=/ OPTS=user=bob\n", false},
      {"udisks' mount for the user", ext4, mountinfo("/media/alice/STICK", "ext4", "rw"),
       "SRC=/dev/sdb1 TARGET=/media/alice/STICK ROOT=/ OPTS=uhelper=udisks2\n", true},
      {"udisks' mount for another user", ext4, mountinfo("/media/bob/STICK", "ext4", "rw"),
       "SRC=/dev/sdb1 TARGET=/media/bob/STICK ROOT=/ OPTS=uhelper=udisks2\n", false},
      {"udisks' mount for another user under /run/media", fuse,
       mountinfo("/run/media/bob/STICK", "fuseblk", "rw,user_id=0,group_id=0"),
       "SRC=/dev/sdb1 TARGET=/run/media/bob/STICK ROOT=/ OPTS=uhelper=udisks2\n", false},
      {"udisks' mount shared by all", ext4, mountinfo("/media/STICK", "ext4", "rw"),
       "SRC=/dev/sdb1 TARGET=/media/STICK ROOT=/ OPTS=uhelper=udisks2\n", false},
      {"a mount missing from the table where users have mounts", ext4,
       "41 1 0:40 / /elsewhere rw - tmpfs tmpfs rw\n",
       "SRC=/dev/sdb1 TARGET=/media/usb ROOT=/ OPTS=user=bob\n", false},
      {"a mount missing from the table where none are users'", ext4,
       "41 1 0:40 / /elsewhere rw - tmpfs tmpfs rw\n",
       "SRC=/dev/sdb1 TARGET=/boot ROOT=/ ATTRS=x-systemd\n", true},
  };
  for (const Case& c : cases) {
    // Every case looks up mount 40. Cases without that line give nullopt and expect the verdict
    // shown in their row.
    const std::optional<files::MountEntry> entry = files::findMount(c.mountinfo, 40);
    // The label is printed when the verdict differs.
    EXPECT_EQ(files::mountTrusted(c.fsType, entry, c.utab, alice, uidOf), c.trusted) << c.label;
  }
}

TEST(MountTrust, AMountLineGivesItsPointAndItsFileSystemsOptions) {
  const auto entry = files::findMount(
      mountinfo("/tmp/a\\040b", "fuse", "rw,user_id=1001,group_id=1001,allow_other"), 40);
  ASSERT_TRUE(entry.has_value());
  // The \040 escape is kept as written, not turned into a space.
  EXPECT_EQ(entry->mountPoint, "/tmp/a\\040b");
  EXPECT_EQ(entry->superOptions, "rw,user_id=1001,group_id=1001,allow_other");
  // A line that stops before the "-" separator, the type and the super options gives no entry.
  EXPECT_FALSE(files::findMount("40 1 0:45 / /cut rw", 40).has_value());
  // An empty table gives no entry either.
  EXPECT_FALSE(files::findMount("", 40).has_value());
}

}  // namespace
