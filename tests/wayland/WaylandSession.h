// A headless sway of the test's own, and the moves that drive a dialog on it. sway refuses to
// run as root, so it runs as the unprivileged `nobody` in a runtime folder handed to it; the
// dialogs and the key sender, run by the test as root, can still connect to its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RunBinary.h"

namespace wayland {

class WaylandSession {
 public:
  WaylandSession();
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // Whether sway came up and served a first client (the key sender, with its keymap); why
  // not, otherwise: a fault of this machine's (no sway, a /dev/shm the compositor can't write
  // into, a compositor that ended), never one of the tool's. Tests skip with it.
  bool started() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  // Whether sway is still running. When it has ended, the test fails here with why, once, so
  // that what follows (a dialog that never came up, a tool that saw no display) is read as the
  // harness's fault it is.
  bool alive() const;

  // What a client needs to reach this compositor (and not an X server).
  std::map<std::string, std::optional<std::string>> clientEnvironment() const;

  // Gives the window titled exactly `title` the focus once it is there; false if it didn't come
  // up within `limit`.
  bool focusWindow(const std::string& title, std::chrono::milliseconds limit) const;
  // Whether a window of that title is still up.
  bool hasWindow(const std::string& title) const;
  // Whether the screen shows a dialog that takes input (see tests/gui/dialogPicture.h); waits for
  // that up to `limit`.
  bool waitUntilTakesInput(std::chrono::milliseconds limit) const;
  // The mean brightness of the screen's picture, 0-255; negative if none could be taken.
  double screenBrightness() const;
  // Sends keys to the focused window: text:WORDS, key:Return|Escape|Tab|BackSpace, ctrl:LETTER.
  bool keys(const std::vector<std::string>& steps) const;

 private:
  void keepAKeyboard();
  testing_support::RunResult swaymsg(const std::vector<std::string>& arguments) const;

  // Whether the compositor's user can make a file in /dev/shm: sway allocates its buffers
  // and a client's keymap there, and crashes when a client connects if it can't.
  static bool sharedMemoryWritable();

  testing_support::TempDir runtime_;
  mutable pid_t compositor_ = -1;
  pid_t keyboard_ = -1;
  std::string socketPath_;
  mutable std::string problem_;
};

}  // namespace wayland
