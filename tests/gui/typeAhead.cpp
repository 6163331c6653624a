// Kept apart: Xlib's macros (None, Status, Bool) clash with other headers.
#include "tests/gui/typeAhead.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

namespace gui {

namespace {

// Press and release with no Shift, unlike typeCharacter; XFlush sends the events without waiting
// for the server to handle them.
void press(::Display* connection, KeySym symbol) {
  KeyCode code = XKeysymToKeycode(connection, symbol);
  XTestFakeKeyEvent(connection, code, True, CurrentTime);
  XTestFakeKeyEvent(connection, code, False, CurrentTime);
  XFlush(connection);
}

// Punctuation is mapped one by one; digits and letters rely on their keysyms being consecutive, so
// '7' gives XK_0 + 7 and 'c' gives XK_a + 2.
KeySym symbolOf(char c) {
  switch (c) {
    case ' ':
      return XK_space;
    case '/':
      return XK_slash;
    case '.':
      return XK_period;
    case '-':
      return XK_minus;
    case '_':
      return XK_underscore;
    case '~':
      return XK_asciitilde;
    default:
      if (c >= '0' && c <= '9') return XK_0 + (c - '0');
      return XK_a + (c - 'a');
  }
}

// Types one character, with Shift where the keyboard map has it on the shifted level.
void typeCharacter(::Display* connection, char c) {
  KeySym symbol = symbolOf(c);
  KeyCode code = XKeysymToKeycode(connection, symbol);
  // Level 0 of the keycode is the unshifted symbol; when it differs, the wanted one is on the
  // shifted level. On a map where '_' shares a key with '-', level 0 gives minus, so Shift is
  // held.
  bool shifted = XkbKeycodeToKeysym(connection, code, 0, 0) != symbol;
  KeyCode shift = XKeysymToKeycode(connection, XK_Shift_L);
  // Shift goes down before the key and up after it, so the key's press and release both fall
  // inside it.
  if (shifted) XTestFakeKeyEvent(connection, shift, True, CurrentTime);
  XTestFakeKeyEvent(connection, code, True, CurrentTime);
  XTestFakeKeyEvent(connection, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(connection, shift, False, CurrentTime);
  XFlush(connection);
}

void typeTail(::Display* connection, const std::string& tail) {
  for (char c : tail) press(connection, symbolOf(c));
  press(connection, XK_Return);
  // XSync waits until the server has handled every key, so the whole tail and Return are delivered
  // when this returns.
  XSync(connection, False);
}

// Whether the focus is on `window` or one of its descendants.
bool focusInside(::Display* connection, Window window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(connection, &focus, &revert);
  // Climbs from the focused window through its parents. 0 and PointerRoot name no window, so the
  // loop ends there.
  while (focus != 0 && focus != PointerRoot) {
    if (focus == window) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // A window that can't be queried, for example one that has just gone away, counts as not
    // inside.
    if (XQueryTree(connection, focus, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    // Reaching a child of the root without meeting `window` means the focus is in another
    // top-level window.
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

}  // namespace

bool typeAheadUntilFocusMoves(const std::string& display, unsigned long from,
                              const std::string& tail, std::chrono::milliseconds limit) {
  ::Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool moved = false;
  int sinceKey = 0;
  // The focus is checked every millisecond, and the 'g' is sent only on every 20th pass, starting
  // with the first: about 50 keys a second at most.
  while (std::chrono::steady_clock::now() < deadline) {
    // The check comes before the next 'g', so the tail follows the move on the same connection,
    // with no pause.
    if (!focusInside(connection, from)) {
      typeTail(connection, tail);
      moved = true;
      break;
    }
    // A key every 20 ms, the focus looked at every millisecond.
    if (sinceKey++ % 20 == 0) press(connection, XK_g);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  XCloseDisplay(connection);
  return moved;
}

// A window may go away while it is looked at: that is an answer, not a reason to end the test.
int ignoreError(::Display*, XErrorEvent*) {
  // Xlib's default handler ends the process on an error such as BadWindow; returning 0 lets the
  // failed request simply yield nothing.
  return 0;
}

bool typeBurst(const std::string& display, const Burst& burst) {
  ::Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  // A hold replaces the text: when it is set, text, keysPerSecond and returnAtEnd are not used.
  if (burst.hold.count() > 0) {
    KeyCode code = XKeysymToKeycode(connection, XK_g);
    XTestFakeKeyEvent(connection, code, True, CurrentTime);
    XFlush(connection);
    std::this_thread::sleep_for(burst.hold);
    XTestFakeKeyEvent(connection, code, False, CurrentTime);
    XFlush(connection);
  } else {
    // Paced from the start, so a slow moment doesn't bunch the keys up or spread them out.
    auto step = std::chrono::microseconds(1000000 / burst.keysPerSecond);
    // Each key is due at start + n × step rather than after the previous key, so a late key
    // doesn't push back the ones after it.
    auto next = std::chrono::steady_clock::now();
    for (char c : burst.text) {
      std::this_thread::sleep_until(next);
      typeCharacter(connection, c);
      next += step;
    }
    if (burst.returnAtEnd) {
      // The Return goes one step after the last key plus the pause: 3 characters at 10 keys/s with
      // a 500 ms pause give keys at 0, 100 and 200 ms and Return at 800 ms.
      std::this_thread::sleep_until(next + burst.pauseBeforeReturn);
      press(connection, XK_Return);
    }
  }
  XSync(connection, False);
  XCloseDisplay(connection);
  return true;
}

std::optional<Picture> captureWindow(const std::string& display, unsigned long window) {
  // Set before opening the connection; the handler is process-wide and stays in place after this
  // returns.
  XSetErrorHandler(ignoreError);
  ::Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return std::nullopt;
  std::optional<Picture> picture;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(connection, window, &attributes) != 0 &&
      attributes.map_state == IsViewable) {
    XImage* image = XGetImage(connection, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
      picture = Picture{attributes.width, attributes.height, {}};
      picture->pixels.reserve(static_cast<std::size_t>(attributes.width) *
                              static_cast<std::size_t>(attributes.height));
      for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
          // Keeps the low 24 bits of each pixel, stored row by row: the pixel at (x, y) is at y ×
          // width + x.
          picture->pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(connection);
  return picture;
}

bool giveFocus(const std::string& display, unsigned long window) {
  XSetErrorHandler(ignoreError);
  ::Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  // RevertToParent: if the window goes away, the focus passes to its parent rather than to no
  // window.
  XSetInputFocus(connection, window, RevertToParent, CurrentTime);
  // Syncs so that the focus has changed before the caller goes on.
  XSync(connection, False);
  XCloseDisplay(connection);
  return true;
}

bool focusAndTypeAtOnce(const std::string& display, unsigned long window, const std::string& tail) {
  XSetErrorHandler(ignoreError);
  ::Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return false;
  XSetInputFocus(connection, window, RevertToParent, CurrentTime);
  // Nothing is synced between the focus change and the first key; typeTail syncs only after
  // Return.
  typeTail(connection, tail);
  XCloseDisplay(connection);
  return true;
}

}  // namespace gui
