// Whether a file system may hold what the trusted walk passes through: one whose owners and
// modes only root or the user decide. Another user's FUSE file system reports whatever owner
// and mode its daemon likes (root's included), and a file system another user mounted from a
// device they brought (mount(8)'s "user" option, udisks for their desktop session) holds
// whatever that device holds, root's files included.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace files {

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::uint64_t id = 0;
  std::string mountPoint;    // as the kernel escapes it ("\040" for a space)
  std::string superOptions;  // "rw,user_id=1000,group_id=1000,allow_other"
};

// The mount `id` in the text of a mountinfo file; nullopt when it isn't there.
std::optional<MountEntry> findMount(std::string_view mountinfo, std::uint64_t id);

// A user name's uid; nullopt for no such user.
using UidOfName = std::function<std::optional<uid_t>(std::string_view name)>;

// Whether `uid` may trust a file system of statfs type `fsType` mounted as `entry` (nullopt:
// missing from the mount table). `utab` is the text of libmount's record of what mount(8)
// mounted for users (/run/mount/utab, empty when there is none). Trusted: a FUSE file system
// whose daemon runs as root or `uid`; any other file system, unless the record names another
// user as the one who mounted it ("user=NAME"), or it is udisks' mount of a device for another
// user's session (under /media/NAME or /run/media/NAME).
bool mountTrusted(long fsType, const std::optional<MountEntry>& entry, std::string_view utab,
                  uid_t uid, const UidOfName& uidOf);

// The verdicts of one walk, by mount id, and the tables read for them (once per walk).
struct MountVerdicts {
  std::vector<std::pair<std::uint64_t, bool>> known;
  std::optional<std::string> mountinfo;
  std::optional<std::string> utab;
};

// mountTrusted for the file system that the open descriptor `fd` (O_PATH will do) lies on,
// from this process's own mount table; false when that can't be told.
bool onTrustedMount(int fd, uid_t uid, MountVerdicts& verdicts);

}  // namespace files
