// KWin under X11 with focus-stealing prevention at High keeps a new window of another program
// inactive when it merely asks to be activated, and the keys go on to the window the user was
// in. The dialogs ask as a client acting for the user, and get the keys without a click.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/gui/DialogTest.h"
#include "tests/gui/SessionBus.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;

const std::string title = "录入 API 令牌";

class KWinFocus : public gui::DialogTest {
 protected:
  KWinFocus() : DialogTest({1280, 800}, false) {}
};

TEST_F(KWinFocus, TheSecretEntryGetsTheKeysUnderHighFocusStealingPrevention) {
  if (access("/usr/bin/kwin_x11", X_OK) != 0) GTEST_SKIP() << "kwin_x11 is not installed";
  gui::SessionBus bus;
  ASSERT_TRUE(bus.started()) << "no session bus";
  testing_support::TempDir kwinHome;
  mkdir(kwinHome.file(".config").c_str(), 0700);
  testing_support::writeFile(kwinHome.file(".config/kwinrc"),
                             "[Windows]\nFocusStealingPreventionLevel=3\n");
  testing_support::TempDir runtime;
  ASSERT_TRUE(startWindowManager(
      {"/usr/bin/env", "HOME=" + kwinHome.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
       "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "QT_QPA_PLATFORM=xcb", "/usr/bin/kwin_x11"}))
      << "KWin did not start";

  // The user is typing in a terminal when the dialog comes up.
  ASSERT_TRUE(startClient({"xterm", "-title", "terminal"}));
  std::string terminal = waitForWindow("terminal");
  ASSERT_FALSE(terminal.empty()) << "no terminal came up";
  ASSERT_TRUE(display().focus(terminal));
  ASSERT_TRUE(testing_support::waitFor([&] { return display().focused() == terminal; }, 15s));
  ASSERT_TRUE(display().type("ls"));

  start({"input-secret", "API 令牌"});
  std::string window = waitForWindow(title);
  ASSERT_FALSE(window.empty()) << "no alert came up";
  EXPECT_TRUE(testing_support::waitFor([&] { return display().focused() == window; }, 15s))
      << "KWin kept the focus on the terminal";
  ASSERT_TRUE(display().waitUntilTakesInput(window, 15s)) << "the alert never took input";
  ASSERT_TRUE(display().type("typed under kwin"));
  ASSERT_TRUE(display().key("Return"));
  testing_support::RunResult result = finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out == "typed under kwin") << "stdout is not exactly the typed text";
  EXPECT_EQ(result.err, "");
}

}  // namespace
