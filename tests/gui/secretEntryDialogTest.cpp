// input-secret with the real GTK alert on a private X server, driven like a user would.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/gui/DialogTest.h"
#include "tests/support/ParentMessages.h"

namespace {

constexpr const char* label = "API 令牌";
// The test finds the alert by this exact title, so it has to match the title input-secret gives
// its alert for this label.
const std::string title = std::string("录入 ") + label;

class SecretEntryDialogTest : public gui::DialogTest {};

TEST_F(SecretEntryDialogTest, TypedSecretConfirmedWithEnterIsExactlyWhatIsWritten) {
  // Non-ASCII letters are pasted: synthetic key events drop them under load.
  const std::string typed = "p@ss ";
  const std::string pasted = "wörd 密钥 ";
  // Both parts end in a space, so the exact comparison below also proves that trailing spaces are
  // kept and no newline is added: stdout must be "p@ss wörd 密钥 " exactly.
  const std::string secret = typed + pasted;
  // The clipboard is filled before the program starts, so ctrl+v finds the text already there.
  ASSERT_TRUE(display().setClipboard(pasted));
  start({"input-secret", label});
  std::string window = waitForWindow(title);
  ASSERT_FALSE(window.empty()) << "no alert came up";
  // The field has the focus as soon as the window has it: no click needed.
  ASSERT_TRUE(focusForInput(window));
  // Only EXPECT: a failed screenshot is reported but the typing still goes on.
  EXPECT_TRUE(display().screenshot(window, artifact("secret-entry")));
  ASSERT_TRUE(display().type(typed));
  ASSERT_TRUE(display().key("ctrl+v"));
  ASSERT_TRUE(display().key("Return"));

  testing_support::RunResult result = finish();
  EXPECT_EQ(result.status, 0);
  // Comparing with == rather than EXPECT_EQ keeps the secret out of the failure message; only the
  // note is printed.
  EXPECT_TRUE(result.out == secret) << "stdout is not exactly the typed text";
  EXPECT_EQ(result.err, "");
}

TEST_F(SecretEntryDialogTest, ASecretThatCannotReachTheParentIsAFailureAndIsNotShown) {
  using testing_support::StandardOutput;
  // Each way of losing standard output runs the whole dialog again, from start to Return.
  const std::pair<const char*, StandardOutput> outputs[] = {
      {"/dev/full", StandardOutput::fullDevice},
      {"closed", StandardOutput::closed},
      {"reader gone", StandardOutput::readerGone},
  };
  for (const auto& [how, output] : outputs) {
    start({"input-secret", label}, output);
    std::string window = waitForWindow(title);
    ASSERT_FALSE(window.empty()) << how << ": no alert came up";
    ASSERT_TRUE(focusForInput(window)) << how;
    ASSERT_TRUE(display().type("typed-secret")) << how;
    ASSERT_TRUE(display().key("Return")) << how;

    testing_support::RunResult result = finish();
    EXPECT_EQ(result.status, 1) << how;
    // The whole of standard error must be that one message; on failure only its size is printed.
    EXPECT_TRUE(result.err == messages::cannotWrite)
        << how << ": " << result.err.size() << " bytes on standard error";
  }
}

TEST_F(SecretEntryDialogTest, EveryWayOfNotConfirmingIsACancel) {
  struct Case {
    const char* label;
    // Ends the dialog some way other than confirming; false if one of its input steps could not be
    // sent.
    std::function<bool(const gui::VirtualDisplay&, const std::string& window)> end;
  };
  const Case cases[] = {
      {"Escape",
       [](auto& display, auto&) { return display.type("typed") && display.key("Escape"); }},
      // The buttons share the bottom row; "取消" is the second, on the right.
      {"the 取消 button",
       [](auto& display, auto& window) {
         // 0.75 of the window's width falls in the middle of the right half of the row.
         return display.type("typed") && display.clickAt(window, 0.75, 14);
       }},
      {"Enter on an empty field", [](auto& display, auto&) { return display.key("Return"); }},
      {"closing the window",
       [](auto& display, auto& window) {
         return display.type("typed") && display.requestClose(window);
       }},
  };
  for (const Case& c : cases) {
    start({"input-secret", label});
    std::string window = waitForWindow(title);
    ASSERT_FALSE(window.empty()) << c.label << ": no alert came up";
    ASSERT_TRUE(focusForInput(window)) << c.label;
    ASSERT_TRUE(c.end(display(), window)) << c.label;

    testing_support::RunResult result = finish();
    EXPECT_EQ(result.status, 1) << c.label;
    EXPECT_EQ(result.out, "") << c.label;
    EXPECT_EQ(result.err, messages::inputCancelled) << c.label;
    // Checked by title, so a cancel that leaves the alert on screen fails here even though the
    // process has ended.
    EXPECT_TRUE(display().windowGone(title)) << c.label;
  }
}

}  // namespace
