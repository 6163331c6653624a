/*
 * Runs a headless sway compositor as the nobody account in a private runtime folder and drives it
 * for GUI tests. The constructor checks its preconditions in order: sway installed, a short enough
 * socket path, and /dev/shm writable by nobody. It then writes a config, starts sway through
 * setpriv, waits for the Wayland and IPC sockets and starts one kept keyboard client; any failure
 * sets problem_ and returns. Later calls check alive() and reach sway through swaymsg on the found
 * socket, grim screenshots and the keys helper, using clientEnvironment's variables.
 */
#include "tests/wayland/WaylandSession.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "tests/gui/dialogPicture.h"

namespace wayland {

namespace {

using namespace std::chrono_literals;

// Debian's unprivileged account.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
// Bounds each wait: sway's start, the keyboard's readiness and each helper program run.
constexpr auto stepLimit = 10s;

using testing_support::spawnQuietly;

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Example: a process ended by SIGKILL gives "signal 9", and a normal exit gives its exit status.
std::string ended(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

bool WaylandSession::sharedMemoryWritable() {
  testing_support::RunOptions options;
  // Checked as nobody because sway runs as nobody: mktemp must create a file in /dev/shm and rm
  // removes it again.
  options.user = std::make_pair(nobody, nogroup);
  options.timeout = stepLimit;
  return testing_support::run("/bin/sh",
                              {"-c", "made=$(/usr/bin/mktemp -p /dev/shm) && /bin/rm -f \"$made\""},
                              options)
             .status == 0;
}

WaylandSession::WaylandSession() {
  if (access("/usr/bin/sway", X_OK) != 0) {
    problem_ = "sway is not installed";
    return;
  }
  // sway makes its IPC socket in the runtime folder, and the kernel takes at most 107 bytes for
  // a socket's path: sway crashes at start on a longer one.
  const std::string longestSocket = runtime_.file("sway-ipc.65534.4194304.sock");
  // The socket's file name is fixed, so only the runtime folder's length decides whether this
  // limit is passed.
  if (longestSocket.size() > 107) {
    problem_ = "the temporary folder " + runtime_.path() +
               " is too long a path for the compositor's sockets: use a shorter TMPDIR";
    return;
  }
  if (!sharedMemoryWritable()) {
    problem_ =
        "the compositor can't allocate: /dev/shm is not a folder it can write into (mount "
        "a tmpfs there), and sway crashes when a client connects";
    return;
  }
  const std::string dir = runtime_.path();
  // One output of a laptop's size, no bar, no X server beside it.
  testing_support::writeFile(runtime_.file("config"),
                             "output HEADLESS-1 resolution 1280x800\nxwayland disable\n");
  // sway runs as nobody and must create its sockets in dir and read the config.
  if (chown(dir.c_str(), nobody, nogroup) != 0 ||
      chown(runtime_.file("config").c_str(), nobody, nogroup) != 0) {
    problem_ = "cannot hand the runtime folder to nobody";
    return;
  }
  // setpriv sets the real and effective ids to nobody and clears supplementary groups before it
  // runs sway.
  std::vector<std::string> words{"/usr/bin/setpriv",
                                 "--reuid=" + std::to_string(nobody),
                                 "--regid=" + std::to_string(nogroup),
                                 "--clear-groups",
                                 "/usr/bin/sway",
                                 "-c",
                                 runtime_.file("config")};
  // sway gets only these variables; the headless backend provides the HEADLESS-1 output named in
  // the config.
  std::vector<std::string> settings{"PATH=/usr/bin:/bin", "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir,
                                    "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1"};
  compositor_ = spawnQuietly(words, settings);
  // A result of zero or below is stored as -1, so alive() and the destructor see no compositor.
  if (compositor_ <= 0) {
    compositor_ = -1;
    problem_ = "cannot start sway";
    return;
  }
  // The IPC socket is made once the outputs are set up, after the Wayland socket.
  auto deadline = std::chrono::steady_clock::now() + stepLimit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    glob_t found{};
    // The IPC socket's name is not fixed, so the first glob match is taken once the Wayland socket
    // exists.
    if (exists(runtime_.file("wayland-1")) &&
        glob((dir + "/sway-ipc.*.sock").c_str(), 0, nullptr, &found) == 0) {
      socketPath_ = found.gl_pathv[0];
      globfree(&found);
      keepAKeyboard();
      // The kept keyboard is the session's first client, as the tests' own would connect.
      if (problem_.empty() && waitpid(compositor_, &status, WNOHANG) == compositor_) {
        compositor_ = -1;
        problem_ = "sway ended when a first client connected (" + ended(status) + ")";
      }
      return;
    }
    // found is freed on every round, whether glob matched or not.
    globfree(&found);
    // sway dying before its sockets appear ends the wait at once rather than at the deadline.
    if (waitpid(compositor_, &status, WNOHANG) == compositor_) {
      compositor_ = -1;
      problem_ = "sway ended at once (" + ended(status) + ")";
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Reached after stepLimit without both sockets; compositor_ keeps its pid, so the destructor
  // still stops sway.
  problem_ = "sway did not come up";
}

// Without input devices the seat has no keyboard, and a window gets the keyboard focus only
// once some keyboard exists: one of ours is kept for the session, as a desktop has one.
void WaylandSession::keepAKeyboard() {
  const std::string hold = runtime_.file("keyboard-kept");
  // The loop below takes the appearance of hold + ".ready" as the sign that the keyboard client is
  // up.
  std::vector<std::string> words{FERROWICK_WAYLAND_KEYS, "wait-file:" + hold};
  std::vector<std::string> settings{"XDG_RUNTIME_DIR=" + runtime_.path(),
                                    "WAYLAND_DISPLAY=wayland-1"};
  keyboard_ = spawnQuietly(words, settings);
  // With problem_ set here, the wait loop below does not run.
  if (keyboard_ <= 0) {
    keyboard_ = -1;
    problem_ = "cannot start a keyboard";
  }
  auto deadline = std::chrono::steady_clock::now() + stepLimit;
  int status = 0;
  // Ends on readiness or on any problem; after a missed deadline keyboard_ is kept, so the
  // destructor still stops it.
  while (problem_.empty() && !exists(hold + ".ready")) {
    if (waitpid(keyboard_, &status, WNOHANG) == keyboard_) {
      keyboard_ = -1;
      problem_ = "sway did not serve a first client: its keyboard ended (" + ended(status) + ")";
    } else if (std::chrono::steady_clock::now() >= deadline) {
      problem_ = "sway did not serve a first client: no keyboard came up";
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool WaylandSession::alive() const {
  if (compositor_ <= 0) return false;
  int status = 0;
  // waitpid returns 0 while sway runs; once sway is reaped, compositor_ is -1, so later calls
  // return false above without adding a second failure.
  if (waitpid(compositor_, &status, WNOHANG) != compositor_) return true;
  compositor_ = -1;
  problem_ = "sway ended during the test (" + ended(status) + ")";
  ADD_FAILURE() << "the Wayland compositor of this test: " << problem_;
  return false;
}

WaylandSession::~WaylandSession() {
  if (keyboard_ > 0) {
    int status = 0;
    kill(keyboard_, SIGTERM);
    waitpid(keyboard_, &status, 0);
  }
  if (compositor_ <= 0) return;
  kill(compositor_, SIGTERM);
  int status = 0;
  // 200 rounds of 10 ms give sway about two seconds to end after SIGTERM before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(compositor_, &status, WNOHANG) == compositor_) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(compositor_, SIGKILL);
  waitpid(compositor_, &status, 0);
}

std::map<std::string, std::optional<std::string>> WaylandSession::clientEnvironment() const {
  // GDK_BACKEND keeps GTK clients on Wayland, and DISPLAY is mapped to no value rather than to a
  // string.
  return {{"XDG_RUNTIME_DIR", runtime_.path()},
          {"WAYLAND_DISPLAY", "wayland-1"},
          {"GDK_BACKEND", "wayland"},
          {"DISPLAY", std::nullopt}};
}

testing_support::RunResult WaylandSession::swaymsg(
    const std::vector<std::string>& arguments) const {
  testing_support::RunOptions options;
  // swaymsg finds this sway only through SWAYSOCK; no other client variables are passed.
  options.environment["SWAYSOCK"] = socketPath_;
  options.timeout = stepLimit;
  return testing_support::run("/usr/bin/swaymsg", arguments, options);
}

bool WaylandSession::focusWindow(const std::string& title, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!alive()) return false;
    // swaymsg fails when no window matches.
    if (swaymsg({"[title=\"^" + title + "$\"]", "focus"}).status == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool WaylandSession::hasWindow(const std::string& title) const {
  if (!alive()) return false;
  auto tree = swaymsg({"-t", "get_tree"});
  // Succeeds when the tree text holds title as the whole string value of a "name" field.
  return tree.out.find("\"name\": \"" + title + "\"") != std::string::npos;
}

namespace {

std::optional<gui::Picture> screenOf(const std::map<std::string, std::optional<std::string>>& env) {
  testing_support::RunOptions options;
  options.environment = env;
  options.timeout = stepLimit;
  // grim writes a PPM picture to standard output; a failed capture gives no picture.
  auto taken = testing_support::run("/usr/bin/grim", {"-t", "ppm", "-"}, options);
  if (taken.status != 0) return std::nullopt;
  return gui::pictureFromPpm(taken.out);
}

}  // namespace

// Does not check alive(): with sway gone, grim keeps failing until the deadline.
bool WaylandSession::waitUntilTakesInput(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto picture = screenOf(clientEnvironment());
    if (picture && gui::showsTakingInput(*picture)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(30ms);
  }
}

double WaylandSession::screenBrightness() const {
  auto picture = screenOf(clientEnvironment());
  // -1 when no picture could be taken.
  return picture ? gui::meanBrightness(*picture) : -1;
}

bool WaylandSession::keys(const std::vector<std::string>& steps) const {
  if (!alive()) return false;
  testing_support::RunOptions options;
  // The client variables are copied one by one into otherwise default options.
  for (const auto& [name, value] : clientEnvironment()) options.environment[name] = value;
  options.timeout = stepLimit;
  return testing_support::run(FERROWICK_WAYLAND_KEYS, steps, options).status == 0;
}

}  // namespace wayland
