// Every way a dialog ends without an answer is a line for the parent: SIGTERM, SIGINT and SIGHUP
// while it shows, and the X server going away, end the secret entry as "Credential input
// cancelled" and the choosers as "Selection cancelled", status 1, with the window closed. A
// signal the parent had ignored stays ignored.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/gui/DialogTest.h"
#include "tests/support/ParentMessages.h"
#include "tests/support/Waiting.h"

namespace {

using namespace std::chrono_literals;

struct Dialog {
  const char* word;
  const char* operand;
  const char* title;
  const char* message;
};

const Dialog dialogs[] = {
    {"input-secret", "API 令牌", "录入 API 令牌", messages::inputCancelled},
    {"choose-file", "选择一项", "选择一项", messages::selectionCancelled},
    {"choose-directory", "选择一项", "选择一项", messages::selectionCancelled},
};

class DialogEnding : public gui::DialogTest {};

TEST_F(DialogEnding, ASignalWhileADialogShowsEndsItAsACancel) {
  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const Dialog& d : dialogs) {
    for (const auto& [signal, name] : signals) {
      SCOPED_TRACE(std::string(d.word) + ", " + name);
      start({d.word, d.operand});
      std::string window = waitForWindow(d.title);
      ASSERT_FALSE(window.empty()) << "no dialog came up";
      ASSERT_TRUE(focusForInput(window));
      ASSERT_EQ(kill(pid(), signal), 0);

      testing_support::RunResult result = finish();
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, d.message);
      EXPECT_TRUE(display().windowGone(d.title));
    }
  }
}

TEST_F(DialogEnding, ASignalTheParentIgnoredStaysIgnored) {
  // The parent ignores SIGHUP (as nohup does) and starts the binary.
  startThrough({"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""});
  start({"input-secret", "API 令牌"});
  std::string window = waitForWindow("录入 API 令牌");
  ASSERT_FALSE(window.empty()) << "no alert came up";
  ASSERT_TRUE(focusForInput(window));
  ASSERT_EQ(kill(pid(), SIGHUP), 0);
  // Still there to take the secret.
  ASSERT_TRUE(display().type("after hangup"));
  ASSERT_TRUE(display().key("Return"));
  testing_support::RunResult result = finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out == "after hangup") << "stdout is not exactly the typed text";
  EXPECT_EQ(result.err, "");
}

TEST_F(DialogEnding, TheXServerGoingAwayEndsTheDialogAsACancel) {
  for (const Dialog& d : dialogs) {
    SCOPED_TRACE(d.word);
    start({d.word, d.operand});
    std::string window = waitForWindow(d.title);
    ASSERT_FALSE(window.empty()) << "no dialog came up";
    ASSERT_TRUE(focusForInput(window));
    loseDisplay();

    testing_support::RunResult result = finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, d.message);
  }
}

}  // namespace
