#include "tests/support/PamEnvironment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/Sanitizers.h"
#include "tests/support/UnsplitPaths.h"

namespace testing_support {

namespace {

// The wrapper's start-up runs under a lock that its neighbours take and release: preloads
// are initialised from the last one to the first.
const std::vector<std::string> preloads{PAM_WRAPPER_START_RELEASE, PAM_WRAPPER_LIBRARY_PATH,
                                        PAM_WRAPPER_START_ACQUIRE};

// What a process needs from its start to run PAM through the wrapper, `preload` being the
// LD_PRELOAD list of `preloads`.
std::map<std::string, std::string> preloadVariables(const std::string& preload) {
  std::map<std::string, std::string> variables{{"LD_PRELOAD", preload}, {"PAM_WRAPPER", "1"}};
  if (sanitized) {
    // The wrapper loads libpam with RTLD_DEEPBIND, which breaks the sanitizers' interposition;
    // Debian's build reads the first name, the manual documents the second.
    variables["UID_WRAPPER_DISABLE_DEEPBIND"] = "1";
    variables["PAM_WRAPPER_DISABLE_DEEPBIND"] = "1";
    // ASan wants to come first in the library list; the preload comes before it.
    const char* current = std::getenv("ASAN_OPTIONS");
    std::string options = current != nullptr ? current : "";
    if (options.find("verify_asan_link_order") == std::string::npos) {
      options += std::string(options.empty() ? "" : ":") + "verify_asan_link_order=0";
    }
    variables["ASAN_OPTIONS"] = options;
  }
  return variables;
}

}  // namespace

PamEnvironment::PamEnvironment(const std::string& user, const std::string& password,
                               const std::vector<std::string>& authBefore) {
  mkdir(dir_.file("services").c_str(), 0700);
  // Copies in this private folder: a run as another user (given the folder) can read them
  // wherever the build tree is, and the loader takes their paths whole.
  mkdir(dir_.file("preload").c_str(), 0700);
  preload_ = preloadListIn(preloads, dir_.file("preload"));
  std::string passdb = dir_.file("passdb");
  writeFile(passdb, user + ":" + password + ":ferrowick\n", 0600);
  std::string module = moduleDir() + "/pam_matrix.so";
  std::string service;
  for (const auto& line : authBefore) service += line + "\n";
  service += "auth     required " + module + " passdb=" + passdb + "\n";
  service += "account  required " + module + " passdb=" + passdb + "\n";
  writeFile(serviceDir() + "/ferrowick", service);
  // Any other service is refused (and the wrapper stops warning about a missing "other").
  writeFile(serviceDir() + "/other",
            "auth     required pam_deny.so\naccount  required pam_deny.so\n");
}

std::map<std::string, std::optional<std::string>> PamEnvironment::environment() const {
  std::map<std::string, std::optional<std::string>> result;
  for (const auto& [key, value] : preloadVariables(preload_)) result[key] = value;
  result["PAM_WRAPPER_SERVICE_DIR"] = serviceDir();
  return result;
}

void PamEnvironment::applyToThisProcess() const {
  if (std::getenv("PAM_WRAPPER") == nullptr) {
    throw std::runtime_error("libpam_wrapper is not preloaded into this process");
  }
  setenv("PAM_WRAPPER_SERVICE_DIR", serviceDir().c_str(), 1);
}

std::string PamEnvironment::serviceDir() const {
  return dir_.file("services");
}

std::string PamEnvironment::moduleDir() {
  return PAM_WRAPPER_MODULE_DIR;
}

std::string PamEnvironment::startLockPath() {
  return PAM_WRAPPER_START_LOCK;
}

std::string PamEnvironment::currentUser() {
  passwd* entry = getpwuid(getuid());
  if (entry == nullptr) throw std::runtime_error("no user name for this uid");
  return entry->pw_name;
}

void PamEnvironment::preloadIntoThisProgram(char** argv) {
  if (std::getenv("PAM_WRAPPER") != nullptr) {
    adoptPreloadCopies();
    return;
  }
  for (const auto& [key, value] : preloadVariables(preloadList(preloads))) {
    setenv(key.c_str(), value.c_str(), 1);
  }
  handPreloadCopiesToExec();
  execv("/proc/self/exe", argv);
  throw std::runtime_error("cannot re-execute this test program");
}

}  // namespace testing_support
