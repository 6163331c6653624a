// The dialogs follow the desktop's light or dark preference as the settings portal tells it on
// the session bus; without a portal, or without a bus, they keep the theme's default look.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/gui/DialogTest.h"
#include "tests/gui/SessionBus.h"
#include "tests/gui/typeAhead.h"
#include "tests/support/ParentMessages.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;

const std::string title = "录入 API 令牌";

// Adwaita is drawn near white, its dark variant near black.
constexpr double darkBelow = 100;
constexpr double lightAbove = 180;

class ColourScheme : public gui::DialogTest {
 protected:
  // Shows the alert, waits until it is drawn in the expected brightness, and cancels it.
  void expectDrawn(bool dark) {
    start({"input-secret", "API 令牌"});
    std::string window = waitForWindow(title);
    ASSERT_FALSE(window.empty()) << "no alert came up";
    double brightness = -1;
    bool seen = testing_support::waitFor(
        [&] {
          auto picture = gui::captureWindow(display().name(), std::stoul(window));
          if (!picture) return false;
          brightness = gui::meanBrightness(*picture);
          // The light alert is settled once its field shows it takes input: a dark answer
          // would have come before it could.
          return dark ? brightness < darkBelow
                      : brightness > lightAbove && gui::showsTakingInput(*picture);
        },
        15s, 50ms);
    EXPECT_TRUE(seen) << "mean brightness " << brightness;
    if (!dark) {
      EXPECT_GT(brightness, lightAbove);
    }
    // Ended as a parent that gives up would: no need to wait for the dialog to take keys.
    ASSERT_EQ(kill(pid(), SIGTERM), 0);
    testing_support::RunResult result = finish();
    EXPECT_EQ(result.err, messages::inputCancelled);
  }
};

TEST_F(ColourScheme, APortalThatPrefersDarkGivesADarkDialog) {
  gui::SessionBus bus;
  ASSERT_TRUE(bus.started()) << "no session bus";
  ASSERT_TRUE(bus.startSettingsPortal(1)) << "the portal stand-in did not come up";
  useSessionBus(bus.address());
  expectDrawn(true);
}

TEST_F(ColourScheme, NoDarkPreferenceLeavesTheDefaultLook) {
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"the portal prefers light", 2u},
      {"the portal has no preference", 0u},
      {"a session bus without a portal", std::nullopt},
  };
  for (const auto& [name, scheme] : cases) {
    SCOPED_TRACE(name);
    gui::SessionBus bus;
    ASSERT_TRUE(bus.started()) << "no session bus";
    if (scheme) {
      ASSERT_TRUE(bus.startSettingsPortal(*scheme)) << "the portal stand-in did not come up";
    }
    useSessionBus(bus.address());
    expectDrawn(false);
  }
}

}  // namespace
