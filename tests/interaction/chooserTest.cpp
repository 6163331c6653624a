// choose-file and choose-directory against the dialog double: the panel the owner is shown,
// which answers count, and the path handed over unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/FakeAppKit.h"
#include "tests/fakes/FakeFoundation.h"
#include "tests/support/ParentMessages.h"

namespace {

using ::testing::ElementsAre;

class ChooserTest : public ::testing::Test {
 protected:
  // Every test starts from a reset double that already has a picked path. TearDown resets again,
  // so no panel or answer reaches the next test.
  void SetUp() override {
    fake::appkit::reset();
    fake::appkit::state().pickedPath = "/home/user/picked";
  }
  void TearDown() override { fake::appkit::reset(); }

  // Runs the front end with the word and the message as the arguments after the program name, and
  // returns its status, output and error text.
  static fake::Outcome choose(std::string word, std::string message) {
    return fake::runFrontEnd({"Ferrowick", std::move(word), std::move(message)});
  }
};

TEST_F(ChooserTest, EachWordShowsOnePanelInFrontForOneItemOfItsKind) {
  struct Case {
    const char* word;
    bool directories;
  };
  for (Case c : {Case{"choose-file", false}, Case{"choose-directory", true}}) {
    // Reset inside the loop because panels accumulate, and ElementsAre below requires exactly one
    // panel from this run.
    fake::appkit::reset();
    fake::appkit::state().pickedPath = "/tmp";
    fake::Outcome outcome = choose(c.word, "请选择");
    EXPECT_EQ(outcome.status, 0) << c.word;
    fake::appkit::ShownPanel expected;
    expected.inFront = true;
    expected.message = "请选择";
    expected.canChooseDirectories = c.directories;
    // The two kinds exclude each other: a directory chooser may not pick files, and a file chooser
    // may not pick directories.
    expected.canChooseFiles = !c.directories;
    expected.allowsMultipleSelection = false;
    EXPECT_THAT(fake::appkit::state().panels, ElementsAre(expected)) << c.word;
  }
}

TEST_F(ChooserTest, TheMessageIsTheOperandVerbatim) {
  // Empty, padded and path-like messages must all reach the panel exactly as given.
  for (const char* message : {"", "选择 a folder", "  padded  ", "/not/a/starting/folder"}) {
    fake::appkit::reset();
    fake::appkit::state().pickedPath = "/tmp";
    choose("choose-directory", message);
    // ASSERT so that panels[0] is never read from an empty list.
    ASSERT_EQ(fake::appkit::state().panels.size(), 1u) << "message '" << message << "'";
    EXPECT_EQ(fake::appkit::state().panels[0].message, message) << "message '" << message << "'";
  }
}

TEST_F(ChooserTest, NoConfirmationOrNoItemIsASelectionCancelled) {
  struct Case {
    const char* label;
    NSModalResponse response;
    std::optional<std::string> path;
  };
  // Every answer other than OK cancels, including the positive 1000 and 2. OK with no picked path
  // also cancels, even though the dialog was confirmed.
  const Case cases[] = {
      {"cancelled (0)", 0, "/tmp/x"},
      {"the alert's first button is not OK", 1000, "/tmp/x"},
      {"an abort", -1001, "/tmp/x"},
      {"another positive answer", 2, "/tmp/x"},
      {"confirmed without an item", NSModalResponseOK, std::nullopt},
  };
  for (const char* word : {"choose-file", "choose-directory"}) {
    for (const Case& c : cases) {
      fake::appkit::reset();
      fake::appkit::state().panelResponse = c.response;
      fake::appkit::state().pickedPath = c.path;
      fake::Outcome outcome = choose(word, "pick");
      EXPECT_EQ(outcome.status, 1) << word << ": " << c.label;
      EXPECT_EQ(outcome.err, messages::selectionCancelled) << word << ": " << c.label;
      EXPECT_EQ(outcome.out, "") << word << ": " << c.label;
    }
  }
}

TEST_F(ChooserTest, PickedPathIsWrittenUnchangedInOneWrite) {
  // Root, spaces, non-ASCII text, a tab, a line end, a trailing space and a trailing slash must
  // come out without being trimmed or escaped.
  for (const char* path : {"/", "/home/user/My Files/报告 2024.pdf", "/tmp/é\ttab\nline end",
                           "/tmp/trailing space ", "/tmp/dir/"}) {
    fake::appkit::reset();
    fake::appkit::state().pickedPath = path;
    fake::Outcome outcome = choose("choose-file", "pick");
    EXPECT_EQ(outcome.status, 0) << path;
    EXPECT_EQ(outcome.out, path);
    EXPECT_EQ(outcome.outWrites, 1) << path;
    EXPECT_EQ(outcome.err, "") << path;
  }
}

}  // namespace
