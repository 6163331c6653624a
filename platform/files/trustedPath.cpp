#include "platform/files/trustedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/fileTrust.h"
#include "platform/files/mountTrust.h"
#include "platform/files/uniqueFd.h"

namespace files {

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int maxLinks = 40;

// The names of a path, in order, in front of `names`.
void prependNames(std::deque<std::string>& names, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  names.insert(names.begin(), parts.begin(), parts.end());
}

// The root folder, held, if it passes the folder rule.
UniqueFd openRoot(uid_t uid, MountVerdicts& mounts) {
  UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (root.get() < 0 || fstat(root.get(), &info) != 0 || !files::isSafeFolder(info, uid) ||
      !onTrustedMount(root.get(), uid, mounts)) {
    return UniqueFd();
  }
  return root;
}

enum class Target { file, folder };

// The walk both kinds of target share: a trusted program, or a folder nobody else can change.
UniqueFd walk(const std::string& path, uid_t uid, Target wanted, UniqueFd* holder,
              std::string* nameInHolder) {
  if (!path.starts_with('/')) return UniqueFd();
  std::deque<std::string> names;
  prependNames(names, path);
  MountVerdicts mounts;
  UniqueFd folder = openRoot(uid, mounts);
  struct stat folderInfo {};
  if (folder.get() < 0 || fstat(folder.get(), &folderInfo) != 0) return UniqueFd();
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    // Each step from the folder held, never by a path someone could have changed since.
    UniqueFd next(openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (next.get() < 0 || fstat(next.get(), &info) != 0) return UniqueFd();
    // In a folder others may write (a sticky one), only an entry of ours or root's stays put.
    if (!files::ownedByUserOrRoot(info, uid)) return UniqueFd();
    // Owners and modes mean something only where nobody else makes them up.
    if (!onTrustedMount(next.get(), uid, mounts)) return UniqueFd();
    if (S_ISDIR(info.st_mode)) {
      if (!files::isSafeFolder(info, uid)) return UniqueFd();
      folder = std::move(next);
      folderInfo = info;
      continue;
    }
    // A folder that holds a link or the file itself takes no one else's entries at all.
    if (!files::isClosedFolder(folderInfo, uid)) return UniqueFd();
    if (S_ISLNK(info.st_mode)) {
      if (++links > maxLinks) return UniqueFd();
      char target[PATH_MAX];
      ssize_t length = readlinkat(next.get(), "", target, sizeof target);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return UniqueFd();
      std::string_view text(target, static_cast<std::size_t>(length));
      prependNames(names, text);
      if (text.starts_with('/')) {
        folder = openRoot(uid, mounts);
        if (folder.get() < 0 || fstat(folder.get(), &folderInfo) != 0) return UniqueFd();
      }
      continue;
    }
    if (wanted != Target::file || !names.empty() || !files::isTrustedProgram(info, uid)) {
      return UniqueFd();
    }
    if (holder != nullptr) *holder = std::move(folder);
    if (nameInHolder != nullptr) *nameInHolder = name;
    return next;
  }
  // The path names a folder.
  if (wanted != Target::folder || !files::isClosedFolder(folderInfo, uid)) return UniqueFd();
  return folder;
}

}  // namespace

UniqueFd openTrustedFile(const std::string& path, uid_t uid, UniqueFd* holder,
                         std::string* nameInHolder) {
  return walk(path, uid, Target::file, holder, nameInHolder);
}

UniqueFd openTrustedFolder(const std::string& path, uid_t uid) {
  return walk(path, uid, Target::folder, nullptr, nullptr);
}

}  // namespace files
