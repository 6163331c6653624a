/*
 * Keeps library and module paths whole in lists that split at spaces and colons: a path with no
 * space, colon, tab or newline is used as it is. Any other path is copied, under its file name,
 * into a per-process folder that mkdtemp makes lazily in the temporary folder. That folder lives
 * in a function-local static whose destructor removes it only in the process that made or adopted
 * it. Across an exec, its path travels in an environment variable that handPreloadCopiesToExec
 * sets and adoptPreloadCopies reads back and unsets.
 */
#include "tests/support/UnsplitPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace testing_support {

namespace {

// Names the folder of copies to the program a re-execution starts, which removes it.
constexpr const char* copiesVariable = "FERROWICK_TEST_PRELOAD_COPIES";

// A folder of this process's own, made on first use and removed when the process ends; a
// forked child that exits leaves it to its parent.
class PrivateCopies {
 public:
  ~PrivateCopies() {
    // A forked child shares the static but not the pid, so its exit leaves the folder to the
    // parent.
    if (!path_ || owner_ != getpid()) return;
    std::error_code ignored;
    std::filesystem::remove_all(*path_, ignored);
  }
  const std::string& path() {
    if (!path_) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "ferrowick-preload-XXXXXX").string();
      // mkdtemp replaces the XXXXXX in pattern's own buffer, so pattern then holds the made
      // folder's name.
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path_ = pattern;
      owner_ = getpid();
    }
    return *path_;
  }
  void adopt(const std::string& path) {
    // From here on this process removes the adopted folder at its end, as if it had made it.
    path_ = path;
    owner_ = getpid();
  }
  bool made() const { return path_.has_value(); }

 private:
  std::optional<std::string> path_;
  pid_t owner_ = 0;
};

PrivateCopies& privateCopies() {
  static PrivateCopies copies;
  return copies;
}

std::string joined(const std::vector<std::string>& paths) {
  std::string list;
  // Example: {"/a", "/b"} gives "/a:/b", and an empty vector gives "".
  for (const auto& path : paths) list += (list.empty() ? "" : ":") + path;
  return list;
}

void requirePreloadable(const std::string& folder) {
  if (!preloadable(folder + "/")) {
    throw std::runtime_error("the loader can't preload from " + folder +
                             " (a space or colon in its path): set TMPDIR to a folder without");
  }
}

}  // namespace

bool preloadable(const std::string& path) {
  // Tab and newline are rejected along with the space and the colon.
  return path.find_first_of(" :\t\n") == std::string::npos;
}

std::string copyInto(const std::string& file, const std::string& folder) {
  const std::filesystem::path source(file);
  const std::filesystem::path copy = std::filesystem::path(folder) / source.filename();
  // An existing file of the same name in folder is overwritten.
  std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::status(source).permissions());
  return copy.string();
}

std::string unsplitPath(const std::string& file) {
  if (preloadable(file)) return file;
  const std::string& folder = privateCopies().path();
  // The private folder's own path must pass the same test, since every copy's path begins with it.
  requirePreloadable(folder);
  return copyInto(file, folder);
}

std::string preloadList(const std::vector<std::string>& libraries) {
  std::vector<std::string> entries;
  for (const auto& library : libraries) entries.push_back(unsplitPath(library));
  return joined(entries);
}

std::string preloadListIn(const std::vector<std::string>& libraries, const std::string& folder) {
  requirePreloadable(folder);
  std::vector<std::string> entries;
  for (const auto& library : libraries) entries.push_back(copyInto(library, folder));
  return joined(entries);
}

void handPreloadCopiesToExec() {
  // Nothing is exported when no copy was made, so the new image has nothing to adopt.
  if (privateCopies().made()) setenv(copiesVariable, privateCopies().path().c_str(), 1);
}

void adoptPreloadCopies() {
  const char* folder = std::getenv(copiesVariable);
  if (folder == nullptr) return;
  privateCopies().adopt(folder);
  // Unset so that programs the new image starts don't adopt the folder too.
  unsetenv(copiesVariable);
}

}  // namespace testing_support
