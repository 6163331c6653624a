// Typing as someone busy in another window does, with synthetic key events sent from the test
// itself: no program is started between noticing that the focus moved and the next key, so the
// keys land in a new window's first moments even on a loaded machine.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/gui/dialogPicture.h"

namespace gui {

// Keys typed without a pause into whatever has the focus, from the moment typeBurst is called.
struct Burst {
  std::string text;  // lower-case letters, digits, space, '/', '.', '-', '_', '~'
  int keysPerSecond = 10;
  bool returnAtEnd = true;
  // A pause before that Return, still well inside a burst (the chooser completes a typed path
  // for a moment and swallows a Return that comes at once).
  std::chrono::milliseconds pauseBeforeReturn{0};
  // Instead of text: one key held down this long (the server repeats it), then released.
  std::chrono::milliseconds hold{0};
};
bool typeBurst(const std::string& display, const Burst& burst);

// Gives the window the focus at once, as a click on it would (no window manager in between).
bool giveFocus(const std::string& display, unsigned long window);

// The window's picture as the X server has it.
std::optional<Picture> captureWindow(const std::string& display, unsigned long window);

// Types "g" again and again into whatever has the focus while that is `from` (or inside it);
// the moment the focus is elsewhere, types `tail` (lower-case letters, spaces, '/' and '.') and
// Return.
// False if the focus didn't move within `limit`.
bool typeAheadUntilFocusMoves(const std::string& display, unsigned long from,
                              const std::string& tail, std::chrono::milliseconds limit);

// Gives `window` the focus and types `tail` and Return straight after, as a user who clicks a
// window over without stopping typing.
bool focusAndTypeAtOnce(const std::string& display, unsigned long window, const std::string& tail);

}  // namespace gui
