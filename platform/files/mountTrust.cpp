#include "platform/files/mountTrust.h"
#include "platform/files/uniqueFd.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace files {

namespace {

// The fields of `text` between `separator`s, empty ones left out.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    std::size_t end = text.find(separator);
    if (end != 0) fields.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

// The value of `key=` in a comma-separated option list.
std::optional<std::string_view> option(std::string_view options, std::string_view key) {
  for (std::string_view each : split(options, ',')) {
    if (each.size() > key.size() && each.starts_with(key) && each[key.size()] == '=') {
      return each.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// A utab line's KEY=value fields.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  for (std::string_view each : split(line, ' ')) {
    if (each.size() > key.size() && each.starts_with(key) && each[key.size()] == '=') {
      return each.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// What the record says a user, not root, asked for: a mount through the "user" option, or
// udisks' mount of a device for someone's session.
bool madeForAUser(std::string_view options) {
  return option(options, "user").has_value() || option(options, "uhelper") == "udisks2";
}

bool recordsUserMounts(std::string_view utab) {
  for (std::string_view line : split(utab, '\n')) {
    if (auto options = field(line, "OPTS"); options && madeForAUser(*options)) return true;
  }
  return false;
}

// The session user udisks mounted a device for: /media/NAME/LABEL or /run/media/NAME/LABEL.
std::optional<std::string_view> udisksUser(std::string_view mountPoint) {
  for (std::string_view top : {"/media/", "/run/media/"}) {
    if (!mountPoint.starts_with(top)) continue;
    const auto below = split(mountPoint.substr(top.size()), '/');
    if (below.size() == 2) return below[0];
  }
  return std::nullopt;
}

bool isUser(std::optional<std::string_view> name, uid_t uid, const UidOfName& uidOf) {
  if (!name) return false;
  const std::optional<uid_t> found = uidOf(*name);
  return found && *found == uid;
}

std::optional<uid_t> uidOfName(std::string_view name) {
  const std::string text(name);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1U << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->pw_uid;
}

// A whole small file of the system's; nullopt when it can't be read.
std::optional<std::string> readText(const char* path) {
  files::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[8192];
  while (true) {
    ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

std::optional<std::uint64_t> mountId(int fd) {
  struct statx info {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) == 0 && (info.stx_mask & STATX_MNT_ID)) {
    return info.stx_mnt_id;
  }
  // Kernels before 5.8 tell it only here.
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  const std::optional<std::string> text = readText(path.c_str());
  if (!text) return std::nullopt;
  for (std::string_view line : split(*text, '\n')) {
    if (!line.starts_with("mnt_id:")) continue;
    line.remove_prefix(7);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    char* end = nullptr;
    const std::string digits(line);
    const unsigned long long id = std::strtoull(digits.c_str(), &end, 10);
    if (end == digits.c_str()) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MountEntry> findMount(std::string_view mountinfo, std::uint64_t id) {
  for (std::string_view line : split(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const auto fields = split(line, ' ');
    if (fields.size() < 10 || fields[0] != std::to_string(id)) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash < 4) return std::nullopt;
    MountEntry entry;
    entry.id = id;
    entry.mountPoint = fields[4];
    entry.superOptions = *(dash + 3);
    return entry;
  }
  return std::nullopt;
}

bool mountTrusted(long fsType, const std::optional<MountEntry>& entry, std::string_view utab,
                  uid_t uid, const UidOfName& uidOf) {
  const bool fuse = fsType == FUSE_SUPER_MAGIC;
  // Without its line there is no telling whose it is; that matters only where someone's could be.
  if (!entry) return !fuse && !recordsUserMounts(utab);
  if (fuse) {
    const auto daemon = option(entry->superOptions, "user_id");
    if (!daemon) return false;
    char* end = nullptr;
    const std::string digits(*daemon);
    const unsigned long owner = std::strtoul(digits.c_str(), &end, 10);
    if (end == digits.c_str() || *end != '\0') return false;
    if (owner != 0 && owner != uid) return false;
  }
  for (std::string_view line : split(utab, '\n')) {
    if (field(line, "TARGET") != entry->mountPoint) continue;
    const std::string_view options = field(line, "OPTS").value_or("");
    if (auto user = option(options, "user"); user && !isUser(user, uid, uidOf)) return false;
    if (option(options, "uhelper") == "udisks2" &&
        !isUser(udisksUser(entry->mountPoint), uid, uidOf)) {
      return false;
    }
  }
  return true;
}

bool onTrustedMount(int fd, uid_t uid, MountVerdicts& verdicts) {
  const std::optional<std::uint64_t> id = mountId(fd);
  if (!id) return false;
  for (const auto& [known, trusted] : verdicts.known) {
    if (known == *id) return trusted;
  }
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return false;
  // No record at all is the usual case: nothing was mounted for a user through mount(8).
  if (!verdicts.utab) verdicts.utab = readText("/run/mount/utab").value_or("");
  std::optional<MountEntry> entry;
  if (info.f_type == FUSE_SUPER_MAGIC || recordsUserMounts(*verdicts.utab)) {
    if (!verdicts.mountinfo) verdicts.mountinfo = readText("/proc/self/mountinfo").value_or("");
    entry = findMount(*verdicts.mountinfo, *id);
    if (!entry) {
      // Mounted since the table was read.
      verdicts.mountinfo = readText("/proc/self/mountinfo").value_or("");
      entry = findMount(*verdicts.mountinfo, *id);
    }
    if (!entry) return false;
  }
  const bool trusted =
      mountTrusted(static_cast<long>(info.f_type), entry, *verdicts.utab, uid, uidOfName);
  verdicts.known.emplace_back(*id, trusted);
  return trusted;
}

}  // namespace files
